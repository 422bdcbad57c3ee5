// The reader of the service's JSON answers, for every record it reads.
#include "service/records.hpp"


#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view ends at size; no terminating NUL is promised after it.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // All four record types read the same body, each into its own fresh object, so no read sees
  // fields left by another.
  vireo::service::UserProxyDomainRes signIn;
  vireo::service::UserIpRes balance;
  vireo::service::IpListRes lines;
  vireo::service::StaticIpRes statics;
  (void)vireo::service::ReadRecord(body, signIn);
  (void)vireo::service::ReadRecord(body, balance);
  (void)vireo::service::ReadRecord(body, lines);
  (void)vireo::service::ReadRecord(body, statics);
  return 0;
}
