// Failures carried as values, and the texts of stream failures.
#include "base/errors.hpp"


#include <boost/asio/error.hpp>

namespace vireo::base {

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return std::string(kEOF);
  if (ec == boost::asio::error::timed_out) return std::string(kTimeout);
  return ec.message();
}

}  // namespace vireo::base
