#include "net/thread_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_value.h"

namespace pt::relay {
namespace {

using Json = nlohmann::json;

TEST(Request, ValidForms) {
  struct Case {
    std::string_view text;
    RequestAction action;
    Json payload;
  };
  const Case cases[] = {
      {R"({"payload":{"b":1},"action":"commit"})", RequestAction::commit, Json{{"b", 1}}},
      {R"(["receive",[1,2]])", RequestAction::receive, Json::array({1, 2})},
      {R"({"action":{"receive":null},"payload":null})", RequestAction::receive, nullptr},
      {R"(["commit",{"commit":null}])", RequestAction::commit, Json{{"commit", nullptr}}},
      {" \t\r\n{\"action\":\"receive\",\"payload\":\"x\"} \t\r\n", RequestAction::receive, "x"},
      {R"({"action":"receive","payload":{"a":1,"a":2}})", RequestAction::receive, Json{{"a", 2}}},
      {R"({"action":"commit","payload":{ "wire" : [ 1 , 2 ] , "change" : {"z":1,"a":[]} } })", RequestAction::commit,
       Json{{"wire", {1, 2}}, {"change", {{"z", 1}, {"a", Json::array()}}}}},
      {R"({"action":"receive","payload":[18446744073709551615,-9223372036854775808,-1,0.5,1e-400]})",
       RequestAction::receive, Json::array({UINT64_MAX, INT64_MIN, -1, 0.5, 0.0})},
      {R"({"action":"receive","payload":"\u00e9\ud83d\ude00\n"})", RequestAction::receive, "\xc3\xa9\xf0\x9f\x98\x80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = parse_request(c.text);
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->action, c.action);
    // The payload as the group action gets it: the value's compact text.
    EXPECT_EQ(request->payload, json::compact(c.payload));
  }
}

TEST(Request, RefusedForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"Receive","payload":1})",
       "unknown variant `Receive`, expected `receive` or `commit` at line 1 column 19"},
      {R"({"action":"receive"})", "missing field `payload` at line 1 column 20"},
      {R"({"payload":1})", "missing field `action` at line 1 column 13"},
      {R"({"action":"receive","payload":1,"extra":0})",
       "unknown field `extra`, expected `action` or `payload` at line 1 column 39"},
      {R"({"action":"receive","action":"commit","payload":1})", "duplicate field `action` at line 1 column 28"},
      {R"({"action":"receive","payload":1}x)", "trailing characters at line 1 column 33"},
      {R"({"action":"receive","payload":1}{})", "trailing characters at line 1 column 33"},
      {R"(["receive"])", "invalid length 1, expected struct Request with 2 elements at line 1 column 11"},
      {R"(["receive",1,2])", "trailing characters at line 1 column 14"},
      {R"({"action":1,"payload":1})", "expected value at line 1 column 11"},
      {R"({"action":{"commit":1},"payload":1})", "invalid type: integer `1`, expected null at line 1 column 21"},
      {R"({"action":{"commit":null,"receive":null},"payload":1})", "expected `}` at line 1 column 25"},
      {R"("receive")", "invalid type: string \"receive\", expected struct Request at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"action":"receive","payload":1e400})", "number out of range at line 1 column 35"},
      {R"({"action":"receive","payload":[1,]})", "trailing comma at line 1 column 34"},
      {R"({"action":"receive","payload":{"a":1,}})", "trailing comma at line 1 column 38"},
      {R"({"action":"receive","payload":{1:1}})", "key must be a string at line 1 column 32"},
      {R"({"action":"receive","payload":01})", "invalid number at line 1 column 32"},
      {"{\"action\":\"receive\",\"payload\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 32"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto request = parse_request(text);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().text(), error);
  }
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Request, PayloadNestingLimit) {
  // The request object is the first level of the reader's 128.
  auto deepest = parse_request("{\"action\":\"receive\",\"payload\":" + nested(127) + "}");
  EXPECT_TRUE(deepest.ok()) << deepest.error().text();
  auto too_deep = parse_request("{\"action\":\"receive\",\"payload\":" + nested(128) + "}");
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
  // Objects count like arrays, and the array form of the request too.
  std::string objects = "[\"commit\",";
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1" + std::string(127, '}') + "]";
  EXPECT_TRUE(parse_request(objects).ok());
}

TEST(Request, WireFormIsCompactAndSorted) {
  Request request{RequestAction::commit,
                  json::compact(Json::parse(R"({"wire":[1,2],"change":{"z":null,"a":"\u0001"}})"))};
  const std::string wire = request.serialize();
  EXPECT_EQ(wire, R"({"action":"commit","payload":{"change":{"a":"\u0001","z":null},"wire":[1,2]}})");
  auto back = parse_request(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->action, request.action);
  EXPECT_EQ(back->payload, request.payload);
  EXPECT_EQ(Request({RequestAction::receive, json::compact(Json::array({1, 2, 3}))}).serialize(),
            R"({"action":"receive","payload":[1,2,3]})");
  EXPECT_EQ(Request{}.serialize(), R"({"action":"receive","payload":null})");
}

}  // namespace
}  // namespace pt::relay
