// Tests of the service's records and their reader.
#include "service/records.hpp"


#include <gtest/gtest.h>

#include <string>

namespace vireo::service {
namespace {

// Every key of every table, with distinct values, so a misspelt key or a
// swapped member shows up as a wrong field.
TEST(ReadRecord, FillsEveryFieldOfEachAnswer) {
  // The values differ within each record, so a field that received its neighbour's value fails its
  // own check.
  UserProxyDomainRes domain;
  ASSERT_FALSE(ReadRecord(R"({"code":7,"msg":"m","ret_data":{"user_name":"u","as_proxy_domain":"as",
      "eu_proxy_domain":"eu","na_proxy_domain":"na"}})",
                          domain));
  EXPECT_EQ(domain.Code, 7);
  EXPECT_EQ(domain.Msg, "m");
  EXPECT_EQ(domain.RetData.UserName, "u");
  EXPECT_EQ(domain.RetData.AsProxyDomain, "as");
  EXPECT_EQ(domain.RetData.EuProxyDomain, "eu");
  EXPECT_EQ(domain.RetData.NaProxyDomain, "na");

  UserIpRes balance;
  // There is no "msg" here, and a missing key is no error. The negative code shows that the sign
  // is kept.
  ASSERT_FALSE(ReadRecord(R"({"code":-1,"ret_data":{"ip_num":1,"ip_six_num":2,"ip_day_num":3}})", balance));
  EXPECT_EQ(balance.Code, -1);
  EXPECT_EQ(balance.RetData.IpNum, 1);
  EXPECT_EQ(balance.RetData.IpSixNum, 2);
  EXPECT_EQ(balance.RetData.IpDayNum, 3);

  IpListRes lines;
  // The second item has only an ip. It checks that items are filled independently and that nothing
  // carries over from the first.
  ASSERT_FALSE(ReadRecord(R"({"code":0,"data":[{"ip":"1.2.3.4","country":"United States","city":"New York",
      "isp":"i","sn":"s","server":"sv","postal":"p","continent":"North America","state":"st",
      "ip_time_type":"t","server_port":"sp","region":"r"},{"ip":"5.6.7.8"}]})",
                          lines));
  // An ASSERT, because the indexing below would be out of bounds if fewer items were read.
  ASSERT_EQ(lines.Data.size(), 2u);
  const IpInfo& a = lines.Data[0];
  EXPECT_EQ(a.Ip, "1.2.3.4");
  EXPECT_EQ(a.Country, "United States");
  EXPECT_EQ(a.City, "New York");
  EXPECT_EQ(a.Isp, "i");
  EXPECT_EQ(a.Sn, "s");
  EXPECT_EQ(a.Server, "sv");
  EXPECT_EQ(a.Postal, "p");
  EXPECT_EQ(a.Continent, "North America");
  EXPECT_EQ(a.State, "st");
  EXPECT_EQ(a.IpTimeType, "t");
  EXPECT_EQ(a.ServerPort, "sp");
  EXPECT_EQ(a.Region, "r");
  EXPECT_EQ(lines.Data[1].Ip, "5.6.7.8");
  // Absent keys leave the text empty rather than failing the read.
  EXPECT_EQ(lines.Data[1].Country, "");

  StaticIpRes statics;
  // Numbers and text are mixed on purpose: "port" is an integer while "server_port" is a string.
  ASSERT_FALSE(ReadRecord(R"({"ret":4,"code":0,"msg":"ok","data":[{"ip":"9.9.9.9","country":"c","city":"ci",
      "isp":"is","state":"st","postal":"po","expire_time":1700000000,"port":8080,"server":"sv",
      "server_port":"spt","sn":"sn"}]})",
                          statics));
  EXPECT_EQ(statics.Ret, 4);
  EXPECT_EQ(statics.Msg, "ok");
  ASSERT_EQ(statics.Data.size(), 1u);
  const StaticIpInfo& s = statics.Data[0];
  EXPECT_EQ(s.Ip, "9.9.9.9");
  EXPECT_EQ(s.Country, "c");
  EXPECT_EQ(s.City, "ci");
  EXPECT_EQ(s.Isp, "is");
  EXPECT_EQ(s.State, "st");
  EXPECT_EQ(s.Postal, "po");
  EXPECT_EQ(s.ExpireTime, 1700000000);
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Server, "sv");
  EXPECT_EQ(s.ServerPort, "spt");
  EXPECT_EQ(s.Sn, "sn");
}

// Bodies that read; Code and the first line's ip show what was taken.
TEST(ReadRecord, AcceptedBodies) {
  struct Case {
    const char* name;
    const char* body;
    std::int64_t code;
    std::size_t lines;
    const char* firstIp;
  };
  // Keys match regardless of case but only as a whole: "codes" and "dat" are ignored, so their
  // wrong types do no harm. Null counts as absent and leaves the default, yet a null array item
  // still takes a place, which is why that case expects 2 lines with an empty first ip.
  const Case cases[] = {
      {"exact keys", R"({"code":3,"data":[{"ip":"a"}]})", 3, 1, "a"},
      {"Data", R"({"Code":3,"Data":[{"IP":"a"}]})", 3, 1, "a"},
      {"DATA", R"({"CODE":3,"DATA":[{"Ip":"a"}]})", 3, 1, "a"},
      {"unknown keys of any type", R"({"codes":"x","dat":{},"extra":[1,2.5,null,true],"data":[]})", 0, 0, ""},
      {"missing code", R"({"data":[{"ip":"a"}]})", 0, 1, "a"},
      {"null fields", R"({"code":null,"data":null})", 0, 0, ""},
      {"null item and null text", R"({"data":[null,{"ip":null}]})", 0, 2, ""},
      {"body null", "null", 0, 0, ""},
      {"surrounding whitespace", " \r\n\t{\"code\":1}\n ", 1, 0, ""},
      {"int64 bounds", R"({"code":-9223372036854775808})", INT64_MIN, 0, ""},
      {"negative zero", R"({"code":-0})", 0, 0, ""},
      {"escaped text", R"({"data":[{"ip":"a\"\u00e9\/"}]})", 0, 1, "a\"\xc3\xa9/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpListRes res;
    const base::Error err = ReadRecord(c.body, res);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.Code, c.code);
    // Stops the case before Data[0] is read from a list that is too short.
    ASSERT_EQ(res.Data.size(), c.lines);
    // Cases with no lines have no ip to compare; their firstIp is just a filler.
    if (c.lines > 0) {
      EXPECT_EQ(res.Data[0].Ip, c.firstIp);
    }
  }
  UserIpRes top;
  // The upper int64 bound, which the table leaves out, together with a null nested record that
  // keeps its zero values.
  ASSERT_FALSE(ReadRecord(R"({"code":9223372036854775807,"ret_data":null})", top));
  EXPECT_EQ(top.Code, INT64_MAX);
  EXPECT_EQ(top.RetData.IpNum, 0);
}

// Bodies that fail; the text must say what went wrong and where.
TEST(ReadRecord, RejectedBodies) {
  struct Case {
    const char* body;
    const char* textHas;
  };
  // Errors name the field as the table spells it, so "CODE" is reported as "code", and array
  // positions count from 0. The form of a number decides, not its value: 1.0 and 1e2 are rejected
  // although both are whole. 9223372036854775808 is one past the largest signed 64-bit value.
  // Trailing text or a trailing comma fails the read even though "code" itself was well formed.
  const Case cases[] = {
      {R"({"code":"0"})", R"(field "code": expected an integer, got a string)"},
      {R"({"CODE":true})", R"(field "code": expected an integer, got a boolean)"},
      {R"({"code":1.0})", R"(field "code": expected an integer, got a number with a fraction or exponent)"},
      {R"({"code":1e2})", "fraction or exponent"},
      {R"({"code":0.5})", "fraction or exponent"},
      {R"({"code":9223372036854775808})", "beyond the signed 64-bit range"},
      {R"({"code":-9223372036854775809})", "beyond the signed 64-bit range"},
      {R"({"code":123456789012345678901234567890})", "beyond the signed 64-bit range"},
      {R"({"data":{}})", R"(field "data": expected an array, got an object)"},
      {R"({"data":[{"ip":"a"},{"ip":5}]})", R"(field "data[1].ip": expected a string, got a number)"},
      {R"({"data":["x"]})", R"(field "data[0]": expected an object, got a string)"},
      {"[]", "answer: expected an object, got an array"},
      {"\"text\"", "answer: expected an object, got a string"},
      {R"({"code":0} x)", "invalid JSON"},
      {R"({"code":0}{})", "invalid JSON"},
      {R"({"code":0)", "invalid JSON"},
      {"", "invalid JSON"},
      {"<html>502 Bad Gateway</html>", "invalid JSON"},
      {R"({"code":0,})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    IpListRes res;
    // A marker that none of the bodies could produce. Expecting 0 afterwards shows that a failed
    // read resets the record instead of leaving the caller's old value.
    res.Code = 42;
    const base::Error err = ReadRecord(c.body, res);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.textHas), std::string::npos) << err.Text();
    EXPECT_EQ(res.Code, 0);  // a failed read leaves nothing half-filled
    EXPECT_TRUE(res.Data.empty());
  }
}

// Ill-formed UTF-8 inside a string is mended, one U+FFFD per maximal
// ill-formed subpart; the same bytes outside a string still fail the read.
TEST(ReadRecord, MendsIllFormedUtf8InStrings) {
  struct Case {
    const char* name;
    std::string city;  // raw bytes between the quotes
    std::string read;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A cut-off but so far valid prefix becomes one mark: E2 82 gives one. Bytes that cannot
  // continue their lead are marked singly, so the surrogate ED A0 80 gives three, and the overlong
  // forms of 2, 3 and 4 bytes give nine. The literal "\x98" "b" is split because b would otherwise
  // be read as a further hex digit.
  const Case cases[] = {
      {"Latin-1 byte", "Z\xFCrich", "Z" + R + "rich"},
      {"well-formed text and U+FFFD untouched", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + R + "\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + R + "\xF4\x8F\xBF\xBF"},
      {"cut short before a quote", "a\xE2\x82", "a" + R},
      {"cut short before ASCII", "\xF0\x9F\x98" "b", R + "b"},
      {"cut short before a lead", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lone continuations", "\x80\xBF", R + R},
      {"never a lead", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF", R + R + R + R + R + R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead then escape", "\xC3\\u00e9", R + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpListRes res;
    // The ip after the city shows that a sequence cut short just before the closing quote does not
    // swallow that quote.
    const base::Error err = ReadRecord(R"({"code":0,"data":[{"city":")" + c.city + R"(","ip":"a"}]})", res);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(res.Data.size(), 1u);
    EXPECT_EQ(res.Data[0].City, c.read);
    EXPECT_EQ(res.Data[0].Ip, "a");
  }

  // A key with such bytes fails nothing and matches no field.
  UserProxyDomainRes domain;
  // The mended key is "msg" plus U+FFFD, so it is an unknown key and skipped. In the value, FC can
  // never start a character and DF lacks its second byte, so each becomes one mark.
  ASSERT_FALSE(ReadRecord("{\"msg\xFC\":\"x\",\"msg\":\"Gr\xFC\xDF\"}", domain));
  EXPECT_EQ(domain.Msg, "Gr" + R + R);

  // The stray byte sits after the document, where a key should start, and where a value should
  // start.
  for (const char* body : {"{\"code\":0}\xFC", "{\"code\":0,\xFC}", "{\"code\":\xFC}"}) {
    SCOPED_TRACE(body);
    const base::Error err = ReadRecord(body, domain);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("invalid JSON"), std::string::npos) << err.Text();
  }
}

TEST(ReadRecord, NestedRecordsFollowTheSameRules) {
  UserProxyDomainRes res;
  // A failure inside a nested record is reported with the path from the top, joined by a dot.
  base::Error err = ReadRecord(R"({"code":0,"ret_data":{"user_name":1}})", res);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(R"(field "ret_data.user_name": expected a string, got a number)"),
            std::string::npos)
      << err.Text();

  err = ReadRecord(R"({"code":0,"ret_data":"x"})", res);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(R"(field "ret_data": expected an object)"), std::string::npos) << err.Text();

  // The record has just been through two failed reads and is filled normally here. Nested keys
  // ignore case too.
  ASSERT_FALSE(ReadRecord(R"({"Ret_Data":{"USER_NAME":"u","Eu_Proxy_Domain":"eu"},"MSG":"m"})", res));
  EXPECT_EQ(res.RetData.UserName, "u");
  EXPECT_EQ(res.RetData.EuProxyDomain, "eu");
  EXPECT_EQ(res.Msg, "m");

  StaticIpRes statics;
  // Text that looks like a number is not converted. The path combines an array index with a field
  // name.
  err = ReadRecord(R"({"data":[{"port":"8080"}]})", statics);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(R"(field "data[0].port": expected an integer)"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace vireo::service
