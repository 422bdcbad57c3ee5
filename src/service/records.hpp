// The service's JSON answers, and the strict reader that fills them.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::service {

// Answer of the sign-in call.
struct UserProxyDomainData {
  std::string UserName;       // "user_name"
  std::string AsProxyDomain;  // "as_proxy_domain"
  std::string EuProxyDomain;  // "eu_proxy_domain"
  std::string NaProxyDomain;  // "na_proxy_domain"
};

struct UserProxyDomainRes {
  std::int64_t Code = 0;        // "code": 0 is success
  std::string Msg;              // "msg": the service's failure text
  UserProxyDomainData RetData;  // "ret_data"
};

// Answer of the balance call.
struct UserIpData {
  std::int64_t IpNum = 0;     // "ip_num": lines left for the two-hour life
  std::int64_t IpSixNum = 0;  // "ip_six_num"
  std::int64_t IpDayNum = 0;  // "ip_day_num": lines left for the one-day life
};

struct UserIpRes {
  std::int64_t Code = 0;  // "code"
  UserIpData RetData;     // "ret_data"
};

// One granted line of the line-list call. Sn, Server and ServerPort arrive
// enciphered under the 13-character key.
struct IpInfo {
  std::string Ip;          // "ip"
  std::string Country;     // "country"
  std::string City;        // "city"
  std::string Isp;         // "isp"
  std::string Sn;          // "sn"
  std::string Server;      // "server"
  std::string Postal;      // "postal"
  std::string Continent;   // "continent"
  std::string State;       // "state"
  std::string IpTimeType;  // "ip_time_type"
  std::string ServerPort;  // "server_port"
  std::string Region;      // "region"
};

struct IpListRes {
  std::int64_t Code = 0;     // "code"
  std::vector<IpInfo> Data;  // "data"
};

// One static line. Server, ServerPort and Sn arrive enciphered under the
// 13-character key; ServerPort opens to the node port as decimal text.
struct StaticIpInfo {
  std::string Ip;               // "ip"
  std::string Country;          // "country"
  std::string City;             // "city"
  std::string Isp;              // "isp"
  std::string State;            // "state"
  std::string Postal;           // "postal"
  std::int64_t ExpireTime = 0;  // "expire_time"
  std::int64_t Port = 0;        // "port"
  std::string Server;           // "server"
  std::string ServerPort;       // "server_port"
  std::string Sn;               // "sn"
};

struct StaticIpRes {
  std::int64_t Ret = 0;            // "ret"
  std::int64_t Code = 0;           // "code"
  std::string Msg;                 // "msg"
  std::vector<StaticIpInfo> Data;  // "data"
};

// Reads one answer body into `out`, which is first reset to its empty value.
//
// Rules: an object key fills the field whose key it equals, or failing that
// the field whose key it equals ignoring ASCII letter case; other keys are
// ignored; a missing key or a null leaves the field empty (0, "", no items),
// so a body of just `null` gives an all-empty record. The read fails, with a
// text naming the field, on a value of the wrong JSON type (a number with a
// fraction or exponent counts as wrong for an integer field), on an integer
// beyond the signed 64-bit range, and on a body that is not exactly one
// complete JSON value. After a failure `out` is empty again. Bytes that are
// not well-formed UTF-8 inside a string do not fail the read: a text field
// gets U+FFFD for each maximal ill-formed subpart, as Unicode recommends;
// outside strings such bytes still fail.
base::Error ReadRecord(std::string_view body, UserProxyDomainRes& out);
base::Error ReadRecord(std::string_view body, UserIpRes& out);
base::Error ReadRecord(std::string_view body, IpListRes& out);
base::Error ReadRecord(std::string_view body, StaticIpRes& out);

}  // namespace vireo::service
