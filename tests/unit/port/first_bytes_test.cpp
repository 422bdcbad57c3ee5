// Tests of the first-bytes tests that tell HTTP from SOCKS5.
#include "port/first_bytes.hpp"


#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vireo::port {
namespace {

// Feeds the opening bytes of a connection to TellProtocol and checks the verdict, from text heads
// in one table and byte heads in the other. A verdict must hold however few bytes have arrived, so
// both tables mix cut and complete openings. The two protocols differ there: a cut method name is
// undecided, while a lone 5 already counts as SOCKS5.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

constexpr FirstBytes kHttp = FirstBytes::kHttp;
constexpr FirstBytes kSocks5 = FirstBytes::kSocks5;
constexpr FirstBytes kUnknown = FirstBytes::kUnknown;
constexpr FirstBytes kUndecided = FirstBytes::kUndecided;

TEST(TellProtocolTest, MethodNamesAndTheSpaceAfterThem) {
  struct Case {
    std::string head;
    FirstBytes want;
  };
  // A method counts in all upper or all lower case, and a space must follow it: "PATCH " is HTTP,
  // "PATCHED" is unknown, and "GET" alone still waits for its next byte.
  const Case cases[] = {
      {"GET / HTTP/1.1", kHttp},   {"get / HTTP/1.1", kHttp},   {"Get / HTTP/1.1", kUnknown},
      {"PATCH ", kHttp},           {"PATCHED", kUnknown},       {"connect x:443", kHttp},
      {"options *", kHttp},        {"DELETE /a", kHttp},        {"post ", kHttp},
      {"gEt", kUnknown},           {" GET", kUnknown},          {"PRI * HTTP/2.0", kUnknown},
      {"GET\t/", kUnknown},        {"HEADER", kUnknown},        {"X", kUnknown},
      // TCP may split a method anywhere: a prefix waits for more bytes.
      {"", kUndecided},            {"G", kUndecided},           {"GE", kUndecided},
      {"GET", kUndecided},         {"P", kUndecided},           {"PO", kUndecided},
      {"C", kUndecided},           {"CONNEC", kUndecided},      {"OPTION", kUndecided},
      {"OPTIONS", kUndecided},     {"de", kUndecided},          {"TRAC", kUndecided},
  };
  for (const auto& c : cases) EXPECT_EQ(TellProtocol(c.head), c.want) << '"' << c.head << '"';
}

TEST(TellProtocolTest, TheStartOfASocks5GreetingAndARequestBehindIt) {
  std::vector<std::uint8_t> all255 = {5, 255};
  // Resizing keeps 5 and 255 and adds zeros: 2 + 255 = 257 bytes, the longest greeting.
  all255.resize(257, 0);
  std::vector<std::uint8_t> all255AndRequest = all255;
  all255AndRequest.push_back(5);
  struct Case {
    std::vector<std::uint8_t> head;
    FirstBytes want;
  };
  // The second byte counts the methods, so in 5, 1, 0, 5 the greeting ends after three bytes and
  // the last 5 starts a request. A 1 may follow when method 2 was offered, but not after method 0
  // alone.
  const Case cases[] = {
      {Bytes({5, 1, 0}), kSocks5},        {Bytes({5, 2, 0, 2}), kSocks5},   {all255, kSocks5},
      {all255AndRequest, kSocks5},        {Bytes({5}), kSocks5},            {Bytes({5, 2, 0}), kSocks5},
      {Bytes({5, 1, 0, 5}), kSocks5},     {Bytes({5, 1, 0, 5, 1, 0, 1}), kSocks5},
      {Bytes({5, 1, 2, 1, 4}), kSocks5},  {Bytes({5, 1, 0, 1}), kUnknown},  {Bytes({5, 1, 0, 'G'}), kUnknown},
      {Bytes({5, 0}), kUnknown},          {Bytes({5, 0, 0}), kUnknown},     {Bytes({4, 1, 0}), kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TellProtocol(c.head), c.want) << "size " << c.head.size();
  }
}

}  // namespace
}  // namespace vireo::port
