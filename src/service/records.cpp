// The service's JSON answers and the strict reader that fills them.
#include "service/records.hpp"

#include "base/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <tuple>
#include <type_traits>

namespace vireo::service {
namespace {

namespace json = boost::json;

// One entry of a record's field table: the JSON key and the member it fills.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};
template <class R, class M>
Field(std::string_view, M R::*) -> Field<R, M>;

// Field tables, in declaration order. FieldsOf is found by overload on the
// record's pointer type; a type with a table is read from a JSON object.
constexpr auto FieldsOf(const UserProxyDomainData*) {
  using R = UserProxyDomainData;
  return std::tuple{Field{"user_name", &R::UserName}, Field{"as_proxy_domain", &R::AsProxyDomain},
                    Field{"eu_proxy_domain", &R::EuProxyDomain},
                    Field{"na_proxy_domain", &R::NaProxyDomain}};
}

constexpr auto FieldsOf(const UserProxyDomainRes*) {
  using R = UserProxyDomainRes;
  return std::tuple{Field{"code", &R::Code}, Field{"msg", &R::Msg}, Field{"ret_data", &R::RetData}};
}

constexpr auto FieldsOf(const UserIpData*) {
  using R = UserIpData;
  return std::tuple{Field{"ip_num", &R::IpNum}, Field{"ip_six_num", &R::IpSixNum},
                    Field{"ip_day_num", &R::IpDayNum}};
}

constexpr auto FieldsOf(const UserIpRes*) {
  using R = UserIpRes;
  return std::tuple{Field{"code", &R::Code}, Field{"ret_data", &R::RetData}};
}

constexpr auto FieldsOf(const IpInfo*) {
  using R = IpInfo;
  return std::tuple{Field{"ip", &R::Ip},
                    Field{"country", &R::Country},
                    Field{"city", &R::City},
                    Field{"isp", &R::Isp},
                    Field{"sn", &R::Sn},
                    Field{"server", &R::Server},
                    Field{"postal", &R::Postal},
                    Field{"continent", &R::Continent},
                    Field{"state", &R::State},
                    Field{"ip_time_type", &R::IpTimeType},
                    Field{"server_port", &R::ServerPort},
                    Field{"region", &R::Region}};
}

constexpr auto FieldsOf(const IpListRes*) {
  using R = IpListRes;
  return std::tuple{Field{"code", &R::Code}, Field{"data", &R::Data}};
}

constexpr auto FieldsOf(const StaticIpInfo*) {
  using R = StaticIpInfo;
  return std::tuple{Field{"ip", &R::Ip},
                    Field{"country", &R::Country},
                    Field{"city", &R::City},
                    Field{"isp", &R::Isp},
                    Field{"state", &R::State},
                    Field{"postal", &R::Postal},
                    Field{"expire_time", &R::ExpireTime},
                    Field{"port", &R::Port},
                    Field{"server", &R::Server},
                    Field{"server_port", &R::ServerPort},
                    Field{"sn", &R::Sn}};
}

constexpr auto FieldsOf(const StaticIpRes*) {
  using R = StaticIpRes;
  return std::tuple{Field{"ret", &R::Ret}, Field{"code", &R::Code}, Field{"msg", &R::Msg},
                    Field{"data", &R::Data}};
}

template <class T>
concept Record = requires(const T* p) { FieldsOf(p); };

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// Deeper than any answer of the service; keeps hostile nesting cheap.
constexpr std::size_t kMaxDepth = 64;


std::string_view KindText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// Field paths in failure texts use the JSON keys: ret_data.user_name, data[2].ip.
std::string Member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

base::Error Failure(const std::string& path, std::string_view what) {
  return base::Error((path.empty() ? std::string("answer") : "field \"" + path + "\"") + ": " +
                    std::string(what));
}

base::Error WrongType(const std::string& path, std::string_view want, const json::value& v) {
  return Failure(path, "expected " + std::string(want) + ", got " + std::string(KindText(v)));
}

template <class T>
base::Error ReadValue(const json::value& v, T& out, const std::string& path);

template <Record T>
base::Error ReadObject(const json::object& obj, T& out, const std::string& path) {
  static constexpr auto fields = FieldsOf(static_cast<const T*>(nullptr));
  for (const auto& entry : obj) {
    const std::string_view key = entry.key();
    bool matched = false;
    base::Error err;
    auto tryField = [&](const auto& field, bool exact) {
      if (matched) return;
      if (exact ? key == field.key : base::EqualsIgnoringAsciiCase(key, field.key)) {
        matched = true;
        err = ReadValue(entry.value(), out.*(field.member), Member(path, field.key));
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (err) return err;
  }
  return {};
}

// A null, wherever it stands, leaves the field as it is.
template <class T>
base::Error ReadValue(const json::value& v, T& out, const std::string& path) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) {
      out = v.get_int64();
      return {};
    }
    if (v.is_uint64()) return Failure(path, "integer beyond the signed 64-bit range");
    if (v.is_double()) {
      // The parser turns integer literals beyond 64 bits into doubles too.
      const double d = v.get_double();
      if (!std::isfinite(d) || (std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0))
        return Failure(path, "integer beyond the signed 64-bit range");
      return Failure(path, "expected an integer, got a number with a fraction or exponent");
    }
    return WrongType(path, "an integer", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return WrongType(path, "a string", v);
    const json::string& s = v.get_string();
    out = base::ReplaceInvalidUtf8(std::string_view(s.data(), s.size()));
    return {};
  } else if constexpr (IsList<T>::value) {
    if (!v.is_array()) return WrongType(path, "an array", v);
    const json::array& items = v.get_array();
    T list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto err = ReadValue(items[i], list[i], path + "[" + std::to_string(i) + "]")) return err;
    }
    out = std::move(list);
    return {};
  } else {
    static_assert(Record<T>, "no reader for this field type");
    if (!v.is_object()) return WrongType(path, "an object", v);
    return ReadObject(v.get_object(), out, path);
  }
}

template <Record T>
base::Error ReadTop(std::string_view body, T& out) {
  out = T{};
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // The service sends text in other encodings inside its strings now and then
  // (a Latin-1 city name); its own clients read past that. With this option
  // the parser hands such bytes on unchanged, inside strings only: string
  // values are mended as they are taken (ReplaceInvalidUtf8). Keys are left
  // as they are, since only ASCII keys can ever match a field.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  // parse() insists on exactly one value: trailing bytes other than
  // whitespace fail as "extra data".
  const json::value root = json::parse(json::string_view(body.data(), body.size()), ec, {}, options);
  if (ec) return base::Error("invalid JSON: " + ec.message());
  T record;
  if (auto err = ReadValue(root, record, std::string())) return err;
  out = std::move(record);
  return {};
}

}  // namespace

base::Error ReadRecord(std::string_view body, UserProxyDomainRes& out) { return ReadTop(body, out); }
base::Error ReadRecord(std::string_view body, UserIpRes& out) { return ReadTop(body, out); }
base::Error ReadRecord(std::string_view body, IpListRes& out) { return ReadTop(body, out); }
base::Error ReadRecord(std::string_view body, StaticIpRes& out) { return ReadTop(body, out); }

}  // namespace vireo::service
