// The reader of the service's JSON answers, for every record it reads.
#include "Proxy/Records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vireo::Proxy::UserProxyDomainRes signIn;
  vireo::Proxy::UserIpRes balance;
  vireo::Proxy::IpListRes lines;
  vireo::Proxy::StaticIpRes statics;
  (void)vireo::Proxy::ReadRecord(body, signIn);
  (void)vireo::Proxy::ReadRecord(body, balance);
  (void)vireo::Proxy::ReadRecord(body, lines);
  (void)vireo::Proxy::ReadRecord(body, statics);
  return 0;
}
