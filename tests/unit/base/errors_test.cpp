// Tests of the error values and their texts.
#include "base/errors.hpp"


#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace vireo::base {
namespace {

TEST(ErrorText, NamesEndOfStreamAndTimeout) {
  EXPECT_EQ(ErrorText(boost::asio::error::eof), "EOF");
  EXPECT_EQ(ErrorText(boost::asio::error::timed_out), "i/o timeout");
  EXPECT_EQ(ErrorText(boost::asio::error::connection_refused),
            boost::system::error_code(boost::asio::error::connection_refused).message());
}

TEST(Error, CarriesTextAndPrefix) {
  EXPECT_FALSE(Error());
  Error e("EOF");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Prefixed("http.NewHTTPRequest:").Text(), "http.NewHTTPRequest:EOF");
  EXPECT_TRUE(Error(""));  // an error may have an empty text and still be set
}

}  // namespace
}  // namespace vireo::base
