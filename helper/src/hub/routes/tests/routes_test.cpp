#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/routes/route_error.h"
#include "hub/routes/routes.h"

namespace orvani::hub {
namespace {

const std::string DIGEST(64, 'a');

// Stands in for the supervisor: records what the routes ask of it and answers
// with texts of its own.
class FakePrograms final : public ProgramControl {
 public:
  struct Start {
    std::string path;
    std::string arg;
    std::string expected_digest;
    bool operator==(const Start&) const = default;
    friend void PrintTo(const Start& start, std::ostream* out) {
      *out << "{path " << testing::PrintToString(start.path) << ", arg " << testing::PrintToString(start.arg)
           << ", digest " << start.expected_digest << "}";
    }
  };

  std::string handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) override {
    starts.push_back({std::string(path), std::string(arg), std::string(expected_digest)});
    return "started";
  }
  std::string stop_process() override {
    ++stops;
    return "";
  }
  std::shared_ptr<const std::string> read_logs() const override { return std::make_shared<const std::string>("a\n\nb\n"); }

  std::vector<Start> starts;
  int stops = 0;
};

struct Case {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  Body body;  // handed to a Pending decision
  unsigned status;
  std::string expected_body;  // "*" accepts any body
  std::string expected_type;
  bool reads_body = false;  // the decision must be Pending with wants_body
};

Reply resolve(const Decision& decision, Body body, bool* read_body = nullptr) {
  if (const auto* reply = std::get_if<Reply>(&decision)) return *reply;
  const auto& pending = std::get<Pending>(decision);
  if (read_body) *read_body = pending.wants_body;
  return pending.finish(pending.wants_body ? std::move(body) : Body{std::string()});
}

const std::string NOT_ALLOWED = "HTTP method not allowed";

TEST(Dispatch, AnswersEachRequestByTheTableOrderAndTheKindRule) {
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"GET", "/ping", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "/ping/x", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "/ping/", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "/ping?x=1", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "ping", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "/ping/x?y=/z", {}, {}, 200, DIGEST, TEXT_UTF8},
      // The path is the path part of the target in every form: fragments and
      // the scheme and authority of an absolute-form target are not part of it.
      {"GET", "/ping#x", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "/ping?x#y/z", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "ping#", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890/ping", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "HTTP://localhost/ping/x?y", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"GET", "h2c+x.y-z://127.0.0.1/ping#x", {}, {}, 200, DIGEST, TEXT_UTF8},
      {"POST", "http://127.0.0.1:47890/stop", {}, {}, 200, "", TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890/Ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890?/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890#/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "http://127.0.0.1:47890//ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/http://127.0.0.1:47890/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "1http://127.0.0.1:47890/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "http:/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "#/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"OPTIONS", "*", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "*", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"CONNECT", "127.0.0.1:47890", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/Ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/pingx", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "//ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/%70ing", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"POST", "/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"HEAD", "/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"get", "/ping", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"PUT", "/stop", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"DELETE", "/logs", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/start", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/stop", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"GET", "/anything", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"POST", "/anything", {}, {}, 405, NOT_ALLOWED, TEXT_UTF8},
      {"POST", "/stop", {}, {}, 200, "", TEXT_UTF8},
      {"POST", "/stop/now?x", json, std::string("ignored"), 200, "", TEXT_UTF8},
      {"GET", "/logs", {}, {}, 200, "a\n\nb\n", TEXT_PLAIN},
      // The start route: media type first, then body, then JSON.
      {"POST", "/start", std::string("text/plain"), {}, 415, "The request's content-type is not supported", TEXT_UTF8},
      {"POST", "/start", std::string("*/*"), {}, 415, "The request's content-type is not supported", TEXT_UTF8},
      {"POST", "/start", json, std::string(""), 400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0", TEXT_UTF8, true},
      {"POST", "/start", {}, std::string("{}"), 400,
       "Request body deserialize error: missing field `path` at line 1 column 2", TEXT_UTF8, true},
      {"POST", "/start", json, BodyReadError{"connection reset"}, 400, "Request body read error: connection reset",
       TEXT_UTF8, true},
      {"POST", "/start", {}, std::string(R"({"path":"/no/such/file","arg":""})"), 200, "started", TEXT_UTF8, true},
      {"POST", "/start/", std::string("application/json; charset=utf-8"), std::string(R"(["/no/such/file","x"])"),
       200, "started", TEXT_UTF8, true},
  };
  FakePrograms programs;
  const Routes routes(programs, DIGEST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RequestHead head{c.method, c.target, c.content_type, "127.0.0.1:47890"};
    bool read_body = false;
    const Reply reply = resolve(routes.route(head), c.body, &read_body);
    EXPECT_EQ(reply.status, c.status);
    if (c.expected_body != "*") {
      EXPECT_EQ(reply.body_view(), c.expected_body);
    }
    EXPECT_EQ(reply.content_type, c.expected_type);
    EXPECT_EQ(read_body, c.reads_body);
  }
}

struct GuardCase {
  std::optional<std::string> host;
  bool origin;
  std::optional<std::string> fetch_site;
  unsigned status;  // 200: served (GET /ping answers, POST /start goes on to read its body)
  std::optional<std::string> target_authority = std::nullopt;  // set: an absolute-form target with it
};

TEST(Dispatch, RefusesRequestsFromWebPagesBeforeAnyRoute) {
  const std::vector<GuardCase> cases = {
      {std::nullopt, false, std::nullopt, 200},  // HTTP/1.0 without Host
      {"127.0.0.1:47890", false, std::nullopt, 200},
      {"127.0.0.1", false, std::nullopt, 200},
      {"localhost:47890", false, std::nullopt, 200},
      {"LOCALHOST:47890", false, std::nullopt, 200},
      {"LocalHost", false, "none", 200},
      {"attacker.example:47890", false, std::nullopt, 421},
      {"attacker.example", false, std::nullopt, 421},
      {"127.0.0.1:8080", false, std::nullopt, 421},
      {"127.0.0.1:", false, std::nullopt, 421},
      {"127.0.0.2:47890", false, std::nullopt, 421},
      {"localhost.:47890", false, std::nullopt, 421},
      {"", false, std::nullopt, 421},
      {"attacker.example", true, "cross-site", 421},  // Host is checked first
      {"127.0.0.1:47890", true, std::nullopt, 403},   // any Origin, "null" included
      {std::nullopt, true, std::nullopt, 403},
      {"127.0.0.1:47890", false, "cross-site", 403},
      {"127.0.0.1:47890", false, "same-site", 403},
      {"127.0.0.1:47890", false, "same-origin", 403},
      // An absolute-form target's authority is the host; Host is ignored.
      {std::nullopt, false, std::nullopt, 200, "127.0.0.1:47890"},
      {"attacker.example", false, std::nullopt, 200, "localhost"},
      {"127.0.0.1:47890", false, std::nullopt, 421, "attacker.example:47890"},
      {std::nullopt, false, std::nullopt, 421, "attacker.example"},
      {"127.0.0.1:47890", false, std::nullopt, 421, ""},
      {"127.0.0.1:47890", false, std::nullopt, 421, "127.0.0.1:8080"},
      {"127.0.0.1:47890", false, std::nullopt, 421, "user@127.0.0.1:47890"},  // userinfo names no local host
      {std::nullopt, true, std::nullopt, 403, "127.0.0.1:47890"},
  };
  FakePrograms programs;
  const Routes routes(programs, DIGEST);
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      const std::string path = method == "GET" ? "/ping" : "/start";
      RequestHead head{method, c.target_authority ? "http://" + *c.target_authority + path : path};
      head.host = c.host;
      head.has_origin = c.origin;
      head.sec_fetch_site = c.fetch_site;
      SCOPED_TRACE(method + " " + head.target + " Host " + c.host.value_or("<none>") + (c.origin ? " +origin " : " ") +
                   c.fetch_site.value_or(""));
      const Decision decision = routes.route(head);
      if (c.status == 200 && method == "POST") {
        // Not refused: the start route wants the body.
        ASSERT_TRUE(std::holds_alternative<Pending>(decision));
        EXPECT_TRUE(std::get<Pending>(decision).wants_body);
        continue;
      }
      // GET /ping, and every refusal, is answered from the head alone.
      ASSERT_TRUE(std::holds_alternative<Reply>(decision));
      const Reply& reply = std::get<Reply>(decision);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.content_type, TEXT_UTF8);
      const std::string expected_body = c.status == 200   ? DIGEST
                                        : c.status == 421 ? "Misdirected request"
                                                          : "Requests from web pages are not accepted";
      EXPECT_EQ(reply.body_view(), expected_body);
    }
  }
}

TEST(Dispatch, GuardUsesTheListenersPort) {
  FakePrograms programs;
  const Routes routes(programs, DIGEST, 5555);
  RequestHead head{"GET", "/ping"};
  head.host = "127.0.0.1:5555";
  EXPECT_EQ(std::get<Reply>(routes.route(head)).status, 200u);
  head.host = "127.0.0.1:47890";
  EXPECT_EQ(std::get<Reply>(routes.route(head)).status, 421u);
}

// Only the start route's decoded path and argument, and the stop and logs
// routes, reach the supervisor; a request refused on its head or body does not.
TEST(Dispatch, HandsTheSupervisorTheDecodedStartAndTheStop) {
  FakePrograms programs;
  const Routes routes(programs, DIGEST);
  const auto send = [&](std::string method, std::string target, std::string body,
                        std::optional<std::string> content_type = std::nullopt) {
    RequestHead head{std::move(method), std::move(target), std::move(content_type)};
    head.host = "127.0.0.1:47890";
    return resolve(routes.route(head), Body{std::move(body)});
  };
  EXPECT_EQ(send("POST", "/start", R"({"arg":"two words","path":"C:\\dir\\p.exe","x":[1,{}]})").body_view(), "started");
  EXPECT_EQ(send("POST", "/start", R"(["p","x"])").body_view(), "started");
  EXPECT_EQ(send("POST", "/start", R"({"path":"p"})").status, 400u);
  EXPECT_EQ(send("POST", "/start", R"(["p","x"])", "text/plain").status, 415u);
  EXPECT_EQ(send("POST", "/stop", "").body_view(), "");
  EXPECT_EQ(send("GET", "/stop", "").status, 405u);
  EXPECT_EQ(send("GET", "/logs", "").body_view(), "a\n\nb\n");
  EXPECT_EQ(programs.starts, (std::vector<FakePrograms::Start>{{R"(C:\dir\p.exe)", "two words", DIGEST},
                                                               {"p", "x", DIGEST}}));
  EXPECT_EQ(programs.stops, 1);
}

RouteError leaf(RouteErrorKind kind, std::string detail = {}) { return RouteError(kind, std::move(detail)); }

TEST(RouteErrorChoice, LowerStatusesAndWrongMethodLose) {
  using K = RouteErrorKind;
  struct Row {
    K first, second;  // first: later route's error
    K chosen;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {K::WrongMethod, K::UnsupportedContentType, K::UnsupportedContentType, ""},
      {K::UnsupportedContentType, K::WrongMethod, K::UnsupportedContentType, ""},
      {K::WrongMethod, K::WrongMethod, K::WrongMethod, ""},
      {K::BodyNotValid, K::WrongMethod, K::BodyNotValid, "first"},
      {K::BodyReadFailed, K::UnsupportedContentType, K::UnsupportedContentType, "second"},
      {K::UnsupportedContentType, K::BodyNotValid, K::UnsupportedContentType, "first"},
      {K::BodyReadFailed, K::BodyNotValid, K::BodyReadFailed, "first"},  // equal: the later route wins
  };
  for (const Row& row : rows) {
    const RouteError error = RouteError::combine(leaf(row.first, "first"), leaf(row.second, "second"));
    EXPECT_EQ(error.kind(), row.chosen);
    if (!row.detail.empty()) {
      EXPECT_EQ(error.detail(), row.detail);
    }
  }
}

TEST(RouteErrorChoice, ResolvesNestedCombinationsSideBySide) {
  using K = RouteErrorKind;
  // ((405 logs, (405 stop, (400 start, 405 ping))))
  RouteError tree = RouteError::combine(
      leaf(K::WrongMethod),
      RouteError::combine(leaf(K::WrongMethod), RouteError::combine(leaf(K::BodyNotValid, "bad"), leaf(K::WrongMethod))));
  EXPECT_EQ(tree.status(), 400u);
  EXPECT_EQ(tree.reply().body_view(), "Request body deserialize error: bad");
  EXPECT_EQ(tree.reply().content_type, TEXT_UTF8);
}

}  // namespace
}  // namespace orvani::hub
