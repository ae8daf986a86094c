// The control plane as a process: TLS trust in its own CA only, restarts that keep the CA and the
// data, fault switches behind the admin token, bad requests, the admin subcommands' command lines and
// its call log.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>

#include "control_fixture.hpp"
#include "platform/rpc/http_client.hpp"

namespace labtest {
namespace {

using testing::HasSubstr;
using testing::Not;

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A path that
// cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a new client for each call, so no connection is carried over when a test changes
// SSL_CERT_FILE between two calls. An HTTP error status is returned like any other answer, while a
// failed connection throws rpc::TransportError.
rpc::HttpResponse get(const std::string& url) {
  rpc::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  rpc::HttpClient http(options);
  rpc::HttpRequest request;
  request.method = "GET";
  request.url = url;
  return http.send(request);
}

// A POST with an Authorization header when `authorization` is not empty.
rpc::HttpResponse post(const std::string& url, const std::string& contentType, const std::string& body,
                       const std::string& authorization = "") {
  rpc::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  rpc::HttpClient http(options);
  // No method is set, so this relies on HttpRequest being a POST by default.
  rpc::HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", contentType}};
  // An empty string leaves the header out altogether, which is how the admin test sends a request
  // with no credentials.
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  request.body = body;
  return http.send(request);
}

// Adds no --data, because some cases test its absence. It waits for the process to end, so "serve"
// may be passed only with arguments that make it refuse to start.
testsupport::ProcessResult control(const std::vector<std::string>& args) {
  std::vector<std::string> full{"control"};
  full.insert(full.end(), args.begin(), args.end());
  return testsupport::runProcess(TW_LAB_BINARY, full);
}

// The tests share one server and one process environment, so a test that switches on a fault or
// changes SSL_CERT_FILE has to undo it before it ends.
class ControlProcessTest : public ControlTest {};

TEST_F(ControlProcessTest, HttpsIsTrustedOnlyWithTheLabsOwnCa) {
  const auto health = get(lab().url() + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_THAT(lab().url(), testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));

  // Another lab's CA (a real CA, just not this server's) must not do.
  const std::string ours = lab().caFile();
  // A complete second lab, of which only the CA file is used. It stays alive until the test ends,
  // so the file is there when the client reads it.
  testsupport::LabControl other;
  setenv("SSL_CERT_FILE", other.caFile().c_str(), 1);
  try {
    get(lab().url() + "/healthz");
    ADD_FAILURE() << "a server certificate from an untrusted CA was accepted";
  } catch (const rpc::TransportError& err) {
    // The text must mention the certificate, so that a refused connection or a timeout does not
    // pass for a failed trust check.
    EXPECT_THAT(std::string(err.what()), HasSubstr("certificate"));
  }
  // Later tests in this process reach the shared server through this variable, so it has to point
  // at that server's CA again.
  setenv("SSL_CERT_FILE", ours.c_str(), 1);
  EXPECT_EQ(get(lab().url() + "/healthz").status, 200);
}

TEST_F(ControlProcessTest, FaultSwitchesChangeAnswersUntilReset) {
  const std::string session = login(freshEmail("faults")).session().access_token();
  // Names the procedure by its method alone. The second switch below uses the full service and
  // method, and both forms work.
  lab().fault(R"({"procedure": "ListWorkers", "mode": "error", "code": "unavailable", "message": "maintenance"})");
  const auto err = callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session);
  EXPECT_EQ(err.code(), rpc::Code::Unavailable);
  EXPECT_EQ(err.message(), "maintenance");
  // Other procedures are untouched.
  EXPECT_NO_THROW(call<v1::ListDevicesResponse>(Devices + "ListDevices", v1::ListDevicesRequest(), session));

  lab().fault(R"({"procedure": "tarnwick.v1.DeviceService/ListDevices", "mode": "close"})");
  // With "close" the server sends no error of its own, and the client reports the broken exchange
  // as Unavailable.
  EXPECT_EQ(callFails<v1::ListDevicesResponse>(Devices + "ListDevices", v1::ListDevicesRequest(), session).code(),
            rpc::Code::Unavailable);

  EXPECT_THROW(lab().fault(R"({"procedure": "*", "mode": "explode"})"), std::runtime_error);
  // One reset clears both switches, as the two calls after it show. Left on, they would break the
  // other tests on this server.
  lab().reset();
  EXPECT_NO_THROW(call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session));
  EXPECT_NO_THROW(call<v1::ListDevicesResponse>(Devices + "ListDevices", v1::ListDevicesRequest(), session));
}

TEST_F(ControlProcessTest, AdminRoutesWantTheTokenFromTheDataFolder) {
  struct stat info {};
  ASSERT_EQ(stat((lab().dataDir() + "/admin-token").c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode and keeps the permissions: 0600 is read and write
  // for the owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string token = lab().adminToken();
  EXPECT_GE(token.size(), 32u);

  const std::string session = login(freshEmail("admin")).session().access_token();
  // A probe that works only while no fault is active, used after each group of admin calls.
  const auto listWorkers = [&] {
    return call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session);
  };
  const std::string closeAll = R"({"procedure": "*", "mode": "close"})";
  // No header, an invented token, the right token under the wrong scheme, the right token with one
  // character too many, and a user's session. The fourth would pass if only the beginning were
  // compared.
  for (const std::string& authorization : std::vector<std::string>{"", "Bearer adm_guessed", "Basic " + token,
                                                                    "Bearer " + token + "x", "Bearer " + session}) {
    for (const std::string path : {"/admin/fault", "/admin/reset"}) {
      EXPECT_EQ(post(lab().url() + path, "application/json", closeAll, authorization).status, 401)
          << path << " with \"" << authorization << "\"";
    }
  }
  // All ten refused posts carried the body that closes every call, so a working ListWorkers shows
  // that none of them took effect.
  EXPECT_NO_THROW(listWorkers()) << "a refused admin call switched a fault on";

  // The same body with the proper header succeeds, which proves that the refusals above were about
  // the header and not the body.
  EXPECT_EQ(post(lab().url() + "/admin/fault", "application/json", closeAll, "Bearer " + token).status, 200);
  EXPECT_THROW(listWorkers(), rpc::RpcError);
  lab().reset();
  EXPECT_NO_THROW(listWorkers());

  // A token file that others may read is no secret: the server will not start on it.
  testsupport::TempDir loose;
  const std::string file = loose.write("admin-token", "adm_readable-by-all");
  // Sets the mode outright so that the result does not depend on the umask: 0644 lets group and
  // others read the file.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const auto refused = control({"serve", "--data", loose.path(), "--plain"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("admin-token must belong to this user and be readable by nobody else"));
}

TEST_F(ControlProcessTest, MalformedRequestsAreRefusedAndTheServerCarriesOn) {
  const std::string procedure = lab().url() + Account + "RequestLoginCode";
  // Goes through `post` because the typed client can send only well-formed messages. The body here
  // does not parse as the request.
  const auto garbage = post(procedure, "application/proto", std::string("\x0f\xff\xff\xff", 4));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_THAT(garbage.body, HasSubstr("\"invalid_argument\""));
  EXPECT_EQ(post(procedure, "application/json", "{}").status, 415);
  EXPECT_EQ(post(lab().url() + "/tarnwick.v1.AccountService/NoSuchMethod", "application/proto", "").status, 404);
  // Sent without a token and still answered 405 rather than 401, so the method is checked before
  // the authorization.
  EXPECT_EQ(get(lab().url() + "/admin/fault").status, 405);
  EXPECT_EQ(get(lab().url() + "/healthz").status, 200);
}

TEST_F(ControlProcessTest, TheLogHasOneLinePerCallAndNoSecrets) {
  const auto session = login(freshEmail("log")).session();
  call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session.access_token());
  callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), "at_wrong");
  // Read straight after the calls with no wait, so the server has to write each line no later than
  // it answers.
  const std::string log = readAll(lab().logFile());
  // The newline in the expected text matters: it shows that nothing follows the outcome on the
  // line.
  EXPECT_THAT(log, HasSubstr("control: POST /tarnwick.v1.AccountService/VerifyLoginCode ok\n"));
  EXPECT_THAT(log, HasSubstr("control: POST /tarnwick.v1.WorkerService/ListWorkers unauthenticated\n"));
  EXPECT_THAT(log, Not(HasSubstr(session.access_token())));
  EXPECT_THAT(log, Not(HasSubstr(session.refresh_token())));
  // A rejected token must stay out of the log just like a valid one, since it could be a real one
  // sent to the wrong place.
  EXPECT_THAT(log, Not(HasSubstr("at_wrong")));
}

TEST_F(ControlProcessTest, ARestartKeepsTheCaAndTheAccounts) {
  // The test needs a server it can stop, so it starts its own instead of using the shared one.
  testsupport::LabControl first;
  const std::string email = freshEmail("restart");
  const std::string caBefore = readAll(first.caFile());
  const std::string tokenBefore = first.adminToken();
  // This server has a different CA from the shared one, so the variable is switched here and set
  // back in the last line.
  setenv("SSL_CERT_FILE", first.caFile().c_str(), 1);
  {
    // The client lives only inside this block, so it is gone before the server is stopped.
    rpc::ConnectClient client(std::make_shared<rpc::HttpClient>(), first.url());
    v1::RequestLoginCodeRequest ask;
    ask.set_email(email);
    v1::RequestLoginCodeResponse asked;
    client.unary(Account + "RequestLoginCode", ask, asked);
    v1::VerifyLoginCodeRequest verify;
    verify.set_email(email);
    verify.set_code(first.loginCode(email));
    // Creating the account takes an invite code. The login after the restart sends none, because
    // the account should already exist.
    verify.set_invite_code(first.invite());
    v1::VerifyLoginCodeResponse created;
    client.unary(Account + "VerifyLoginCode", verify, created);
    // Without a newly created account, the created flag read after the restart would prove
    // nothing.
    ASSERT_TRUE(created.account_created());
  }
  // The first server must have ended, with status 0, before the second opens the same data folder.
  EXPECT_EQ(first.stop(), 0);

  testsupport::BackgroundOptions quiet;
  // The path leads to the folder above the data, so the second server's log does not land among
  // the files under test.
  quiet.stderrPath = first.dataDir() + "/../second.log";
  testsupport::Background second(TW_LAB_BINARY, {"control", "serve", "--data", first.dataDir()}, quiet);
  const auto line = second.nextLine(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value());
  const std::string url = line->substr(std::string("control listening on ").size());
  EXPECT_EQ(readAll(first.caFile()), caBefore);
  EXPECT_EQ(first.adminToken(), tokenBefore);

  // SSL_CERT_FILE still names the CA from before the restart, so these calls also show that the
  // second server's certificate is signed by it.
  rpc::ConnectClient client(std::make_shared<rpc::HttpClient>(), url);
  v1::RequestLoginCodeRequest ask;
  ask.set_email(email);
  v1::RequestLoginCodeResponse asked;
  client.unary(Account + "RequestLoginCode", ask, asked);
  v1::VerifyLoginCodeRequest verify;
  verify.set_email(email);
  // The first lab object can still find the code with its own server stopped, because the second
  // server works on the same data folder.
  verify.set_code(first.loginCode(email));
  v1::VerifyLoginCodeResponse again;
  client.unary(Account + "VerifyLoginCode", verify, again);
  EXPECT_FALSE(again.account_created());
  EXPECT_EQ(second.stop(SIGINT), 0);
  setenv("SSL_CERT_FILE", lab().caFile().c_str(), 1);
}

TEST_F(ControlProcessTest, AdminCommandLines) {
  const std::string data = lab().dataDir();
  const auto invites = control({"invite", "--data", data, "--count", "3"});
  ASSERT_EQ(invites.status, 0) << invites.err;
  EXPECT_THAT(invites.out, testing::MatchesRegex("([A-Z0-9]{5}-[A-Z0-9]{5}\n){3}"));
  std::set<std::string> distinct;
  // A code has 5 + 1 + 5 = 11 characters and a newline follows, so codes start at 0, 12 and 24.
  // The set drops repeats, so a size of 3 means they all differ.
  for (std::size_t at = 0; at < invites.out.size(); at += 12) distinct.insert(invites.out.substr(at, 11));
  EXPECT_EQ(distinct.size(), 3u);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;
  };
  const std::vector<Case> cases{
      {{"mailbox", "--data", data, "nobody@example.com"}, 1, "no login code has been sent to nobody@example.com"},
      {{"mailbox", "--data", data, "../ca-key.pem"}, 1, "is not a plain e-mail address"},
      {{"mailbox", "--data", data}, 2, "usage: tarnwick-lab control mailbox --data DIR EMAIL"},
      {{"invite", "--data", data, "--count", "0"}, 2, "--count must be an integer from 1 to 1000"},
      {{"invite"}, 2, "control invite needs --data DIR"},
      {{"serve", "--data", data, "--listen", "10.1.2.3:0"}, 2, "only a loopback address"},
      {{"serve", "--data", data, "--listen", "localhost"}, 2, "--listen wants HOST:PORT"},
      {{"serve", "--data", data, "--subnet", "10.0.0.0/16"}, 2, "--subnet wants an IPv4 /24"},
      {{"serve", "--data", data, "--subnet", "10.0.0.1/24"}, 2, "--subnet wants an IPv4 /24"},
      {{"serve", "--data", data, "--node-ttl", "0"}, 2, "--node-ttl must be an integer from 1"},
      {{"serve", "--data", data, "--frobnicate"}, 2, "unknown flag \"--frobnicate\""},
      {{"serve", "--data", data, "--dead-endpoint-first"}, 2, "--dead-endpoint-first needs --worker-hosts"},
      {{"serve", "--data", data, "--worker-hosts", "../run"}, 2, "--worker-hosts wants the name of a namespace"},
      {{"add-worker", "--data", data, "nobody@example.com"}, 1, "no account nobody@example.com"},
      {{"add-worker", "--data", data, "ws-none"}, 1, "no workspace ws-none"},
      {{"add-worker", "--data", data}, 2, "usage: tarnwick-lab control add-worker --data DIR WORKSPACE_ID_OR_EMAIL"},
      {{"restart"}, 2, "unknown control subcommand \"restart\""},
  };
  for (const auto& c : cases) {
    const auto result = control(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.errPart)) << c.args[0];
    // Complaints belong on stderr alone, so a script that captures stdout does not take an error
    // for a code or an id.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

}  // namespace
}  // namespace labtest
