// The interactive menu as a person meets it: the program started bare (or as `menu`) on a
// pseudo-terminal, keys typed, screens read. Every way out leaves the terminal as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <regex>

#include "menu_session.hpp"
#include "platform/base/files.hpp"
#include "support/lab_agent.hpp"
#include "support/process.hpp"

namespace {

using menutest::MenuOptions;
using menutest::MenuSession;

const std::string home = "\033[H\033[2J";
const std::string footerStart = "\r\n\033[2m\u2191\u2193 or j/k to move \u00b7 enter to run \u00b7 ";
const std::string pause = "press enter to go back: ";

// A menu screen as the program draws it, entry `highlighted` (from 0) in reverse video.
std::string screen(const std::string& title, const std::string& status, const std::vector<std::string>& lines,
                   std::size_t highlighted) {
  std::string s = home + title + "\r\n";
  if (!status.empty()) s += "\033[2m" + status + "\033[0m\r\n";
  s += "\r\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = "   " + std::to_string(i + 1) + ". " + lines[i];
    s += (i == highlighted ? "\033[7m" + line + "\033[0m" : line) + "\r\n";
  }
  s += footerStart;
  if (lines.size() > 1) s += "1-" + std::to_string(std::min<std::size_t>(lines.size(), 9)) + " to jump \u00b7 ";
  return s + "q to quit\033[0m\r\n";
}

// Output as the terminal shows it: each "\n" becomes "\r\n".
std::string onTerminal(const std::string& text) { return std::regex_replace(text, std::regex("\n"), "\r\n"); }

// The environment of a device that has no state directory it could find.
MenuOptions homeless() {
  MenuOptions o;
  o.unsetEnv = {"HOME",
                "TARNWICK_STATE_DIR",
                "SUDO_USER",
                "SUDO_UID",
                "SUDO_GID",
                "TARNWICK_CONTROL_URL",
                "TARNWICK_RELEASE_PUBKEY"};
  o.env = {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}, {"TARNWICK_DL_URL", "http://127.0.0.1:9"}};
  return o;
}

const std::vector<std::string> homelessEntries = {"Log in (or create an account with an invite)", "Check for updates",
                                                  "Quit"};

// A device whose state directory holds a session for ana@example.test.
struct LoggedInDevice {
  explicit LoggedInDevice(uid_t owner = 0) : state(tmp.path() + "/state") {
    ::chmod(tmp.path().c_str(), 0711);
    base::makeDirs(state, 0700);
    base::writeFileInPlace(state + "/session.json", R"({"email": "ana@example.test"})", 0600);
    EXPECT_EQ(::chown(state.c_str(), owner, owner), 0);
    EXPECT_EQ(::chown((state + "/session.json").c_str(), owner, owner), 0);
  }
  MenuOptions options(bool asNobody = false) const {
    MenuOptions o = homeless();
    o.env.emplace_back("TARNWICK_STATE_DIR", state);
    o.asNobody = asNobody;
    return o;
  }
  testsupport::TempDir tmp;
  std::string state;
};

// Any running process of this program counts as the tunnel daemon: this one waits for a secret on its
// input until it is stopped.
struct StandInDaemon {
  StandInDaemon()
      : child(testsupport::spawnPiped(TW_TARNWICK_BINARY, {"secrets", "set", "X"},
                                      {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}}, {})) {}
  ~StandInDaemon() {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    for (int fd : {child.in, child.out, child.err}) ::close(fd);
  }
  testsupport::PipedChild child;
};

TEST(Menu, WorkerRootMenuRunsACommandAndComesBack) {
  testsupport::LabAgent agent;
  MenuOptions options;
  options.env = {{"TARNWICK_AGENT_SOCKET", agent.socket()}};
  MenuSession menu(options);
  EXPECT_EQ(menu.nextMenu(),
            screen("Tarnwick (worker)", "",
                   {"Status \u2014 is this worker connected and converged?", "Diagnose problems", "Services \u203a",
                    "Cron jobs \u203a", "Secrets \u203a", "Environment (for AI tools)", "Quit"},
                   0));
  menu.type("3");
  EXPECT_EQ(menu.nextMenu(), screen("Services", "", {"List services", "Back"}, 0));

  testsupport::ProcessOptions direct;
  direct.env = options.env;
  const auto list = testsupport::runProcess(TW_TARNWICK_BINARY, {"service", "list"}, direct);
  ASSERT_EQ(list.status, 0) << list.err;
  menu.type("\r");
  ASSERT_TRUE(menu.waitFor(home + "$ tarnwick service list\r\n\r\n"));
  const std::size_t from = menu.consumed();
  ASSERT_TRUE(menu.waitFor(pause));
  EXPECT_EQ(menu.all().substr(from, menu.consumed() - from), onTerminal(list.out) + "\r\n" + pause);

  menu.type("\r");
  EXPECT_EQ(menu.nextMenu(), screen("Services", "", {"List services", "Back"}, 0)) << "back in the submenu";
  menu.type("q");
  EXPECT_NE(menu.nextMenu().find("Tarnwick (worker)\r\n"), std::string::npos) << "q in a submenu goes back one level";
  menu.type("q");
  EXPECT_EQ(menu.wait(), 0);
  EXPECT_EQ(menu.sttySettings(), menu.sttyAtStart());
}

// Moving wraps around, a digit beyond the list and other keys are ignored (and draw nothing), a digit
// in it runs that entry at once; a failing command shows its error line and the menu comes back.
TEST(Menu, KeysMoveWrapAndJump) {
  MenuSession menu(homeless());
  EXPECT_EQ(menu.nextMenu(), screen("Tarnwick", "", homelessEntries, 0)) << "no state directory, no status line";
  struct Row {
    const char* keys;
    std::size_t highlighted;
  };
  const Row rows[] = {{"4k", 2},       {"j", 0},          {"\x1b[A", 2},        {"\x1b[B", 0},
                      {"\x1b[B", 1},   {"x\x1b[Cj", 2},   {"0\x1b[1;5Ak", 1},   {"\x1b[D\x1b[B", 2}};
  for (const auto& row : rows) {
    menu.type(row.keys);
    EXPECT_EQ(menu.nextMenu(), screen("Tarnwick", "", homelessEntries, row.highlighted))
        << testing::PrintToString(row.keys);
  }

  testsupport::ProcessOptions direct;
  direct.env = homeless().env;
  direct.unsetEnv = homeless().unsetEnv;
  const auto check = testsupport::runProcess(TW_TARNWICK_BINARY, {"update", "--check"}, direct);
  ASSERT_NE(check.status, 0) << "the download server is a closed port";
  menu.type("2");
  ASSERT_TRUE(menu.waitFor(home + "$ tarnwick update --check\r\n\r\n"));
  const std::size_t from = menu.consumed();
  ASSERT_TRUE(menu.waitFor(pause));
  EXPECT_EQ(menu.all().substr(from, menu.consumed() - from),
            onTerminal(check.out) + "\r\n" + onTerminal(check.err) + "\r\n" + pause);
  menu.type("\r");
  EXPECT_EQ(menu.nextMenu(), screen("Tarnwick", "", homelessEntries, 0));
  menu.type("q");
  EXPECT_EQ(menu.wait(), 0) << "a failed command does not change how the menu ends";
}

// Entries that need root tell a normal user the command line instead of running it; an empty answer
// at a prompt goes straight back, without the pause.
TEST(Menu, NormalUserGetsTheSudoLineAndEmptyAnswersRunNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  LoggedInDevice device(65534);
  MenuSession menu(device.options(true));
  EXPECT_EQ(menu.nextMenu(),
            screen("Tarnwick", "ana@example.test  \u00b7  not connected  \u00b7  network: proxy \u00b7 routing: smart",
                   {"Connect \u2014 bring up the tunnel to your worker", "Status", "My worker", "Devices \u203a",
                    "Start at boot \u203a", "Log out", "Check for updates", "Quit"},
                   0));
  struct Row {
    std::vector<std::string> submenus;  // keys that open the submenu that holds the entry
    const char* entry;                  // the key that chooses it
    const char* hint;
  };
  const Row rows[] = {
      {{}, "1", "Connect \u2014 bring up the tunnel to your worker needs root. Run it as:\r\n  sudo tarnwick connect"},
      {{"5"}, "2", "Turn it on needs root. Run it as:\r\n  sudo tarnwick autostart on"},
      {{"5"}, "3", "Turn it off needs root. Run it as:\r\n  sudo tarnwick autostart off"},
  };
  for (const auto& row : rows) {
    for (const auto& key : row.submenus) {
      menu.type(key);
      menu.nextMenu();
    }
    menu.type(row.entry);
    EXPECT_TRUE(menu.waitFor("\r\n" + std::string(row.hint) + "\r\n\r\n" + pause)) << row.hint;
    menu.type("\r");
    menu.nextMenu();
    for (std::size_t i = 0; i < row.submenus.size(); ++i) {
      menu.type("q");
      menu.nextMenu();
    }
  }
  EXPECT_EQ(menu.all().find("$ tarnwick"), std::string::npos) << "nothing ran";

  menu.type("4");
  EXPECT_EQ(menu.nextMenu(), screen("Devices", "", {"List devices", "Revoke a device", "Back"}, 0));
  menu.type("2");
  ASSERT_TRUE(menu.waitFor("device id to revoke: "));
  menu.type("\r");
  const std::size_t from = menu.consumed();
  EXPECT_EQ(menu.nextMenu(), screen("Devices", "", {"List devices", "Revoke a device", "Back"}, 0));
  EXPECT_EQ(menu.all().find("press enter", from), std::string::npos) << "no pause after an empty answer";
  EXPECT_EQ(menu.all().find("$ tarnwick"), std::string::npos) << "nothing ran";
  menu.type("q");
  menu.nextMenu();
  menu.type("q");
  EXPECT_EQ(menu.wait(), 0);
  EXPECT_EQ(menu.sttySettings(), menu.sttyAtStart());
}

// A device whose tunnel runs: the network and routing submenus, built from the profile on every display.
TEST(Menu, ConnectedDeviceShowsWhatTheProfileSays) {
  LoggedInDevice device;
  StandInDaemon daemon;
  base::writeFileInPlace(device.state + "/wg.pid", std::to_string(daemon.child.pid) + "\n", 0600);
  const std::vector<std::string> root = {"Status",
                                         "Network \u2014 how traffic is captured \u203a",
                                         "Routing \u2014 where traffic goes \u203a",
                                         "Disconnect",
                                         "My worker",
                                         "Devices \u203a",
                                         "Start at boot \u203a",
                                         "Log out",
                                         "Check for updates",
                                         "Quit"};
  const std::vector<std::string> network = {"Off \u2014 capture nothing, workspace access only",
                                            "System proxy \u2014 HTTP/HTTPS, no admin rights",
                                            "TUN \u2014 full capture (needs root)", "Back"};
  const std::string networkTitle = "Network \u2014 how traffic is captured";
  auto marked = [](std::vector<std::string> lines, std::size_t i) {
    lines[i] += " (current)";
    return lines;
  };
  MenuSession menu(device.options());
  EXPECT_EQ(menu.nextMenu(),
            screen("Tarnwick", "ana@example.test  \u00b7  tunnel running  \u00b7  network: proxy \u00b7 routing: smart",
                   root, 0))
      << "ten entries: the footer jumps 1-9";
  menu.type("2");
  EXPECT_EQ(menu.nextMenu(), screen(networkTitle, "", marked(network, 1), 0)) << "no profile on disk counts as proxy";
  menu.type("1");
  ASSERT_TRUE(menu.waitFor(home + "$ tarnwick network off\r\n\r\n"));
  ASSERT_TRUE(menu.waitFor(pause));
  menu.type("\r");
  EXPECT_EQ(menu.nextMenu(), screen(networkTitle, "", marked(network, 0), 0)) << "rebuilt from the saved profile";
  // Root chooses TUN capture like any other entry, and it is then the current one.
  menu.type("3");
  ASSERT_TRUE(menu.waitFor(home + "$ tarnwick network tun\r\n\r\n"));
  ASSERT_TRUE(menu.waitFor(pause));
  menu.type("\r");
  EXPECT_EQ(menu.nextMenu(), screen(networkTitle, "", marked(network, 2), 0));
  menu.type("q");
  EXPECT_NE(menu.nextMenu().find("network: tun \u00b7 routing: smart"), std::string::npos);
  menu.type("2");
  menu.nextMenu();
  menu.type("1");
  ASSERT_TRUE(menu.waitFor(pause));
  menu.type("\r");
  menu.nextMenu();
  menu.type("q");
  EXPECT_NE(menu.nextMenu().find("network: off \u00b7 routing: smart"), std::string::npos);

  menu.type("3");
  const std::string routing = menu.nextMenu();
  EXPECT_NE(routing.find("   5. Global \u2014 everything through the worker\r\n"), std::string::npos) << routing;
  EXPECT_NE(routing.find("   4. Smart \u2014 packs and rules decide, the rest direct (current)\r\n"),
            std::string::npos);
  EXPECT_NE(routing.find("   6. AI \u670d\u52a1\u8d70 Worker \u2014 unavailable (missing rule-set data)\r\n"),
            std::string::npos)
      << "its rule-set files are not shipped";
  menu.type("q");
  menu.nextMenu();
  menu.type("q");
  EXPECT_EQ(menu.wait(), 0);
}

// A 100 kB paste is read key by key, escape sequences cut between reads included, and the screen is
// drawn again only when the paste has moved the highlight and nothing more waits: the output stays
// within a few screens, and the keys act as if typed (the wrong entry would ask for an e-mail address
// or run a command and wait, instead of ending the menu).
TEST(Menu, APasteIsReadWholeAndDrawnOnce) {
  MenuSession menu(homeless());
  const std::string first = screen("Tarnwick", "", homelessEntries, 0);
  ASSERT_EQ(menu.nextMenu(), first);
  // Keys that change nothing: letters, a digit beyond the list, 0, arrows sideways, a modified arrow.
  const std::string inert[] = {"x", "Q", " ", "4", "0", "\x1b[C", "\x1b[D", "\x1b[1;5A", "z", "9"};
  // A move after every fifth of the paste: down, down, down (wrapping to the first entry), up
  // (wrapping to the last), so that enter at the end picks "Quit".
  const std::string moves[] = {"j", "\x1b[B", "j", "k"};
  std::string paste;
  std::size_t next = 0;
  for (std::size_t m = 0; m < std::size(moves); ++m) {
    while (paste.size() < (m + 1) * 20000) paste += inert[next++ % std::size(inert)];
    paste += moves[m];
  }
  while (paste.size() < 100000) paste += inert[next++ % std::size(inert)];
  paste += "\r";
  const std::size_t from = menu.all().size();
  ASSERT_TRUE(menu.paste(paste));
  EXPECT_EQ(menu.wait(), 0) << "enter on Quit ends the menu";
  const std::string output = menu.all().substr(from);
  EXPECT_LE(output.size(), (std::size(moves) + 1) * first.size()) << "one screen at most per move";
  EXPECT_EQ(menu.sttySettings(), menu.sttyAtStart());
}

// However the menu ends (a quit key, the menu command, any signal from outside that ends the process
// while the terminal is raw), the terminal's settings are those it started with and the cursor is
// visible again.
TEST(Menu, EveryWayOutRestoresTheTerminal) {
  struct Row {
    std::vector<std::string> args;
    const char* keys;  // typed to leave, or null
    int signal;        // sent to leave, or 0
    int status;
  };
  const Row rows[] = {
      {{}, "q", 0, 0},
      {{"menu"}, "\x03", 0, 0},
      {{}, "\x1b", 0, 0},
      {{}, nullptr, SIGTERM, 128 + SIGTERM},
      {{}, nullptr, SIGHUP, 128 + SIGHUP},
      {{"menu"}, nullptr, SIGINT, 128 + SIGINT},
      {{}, nullptr, SIGUSR1, 128 + SIGUSR1},
      {{}, nullptr, SIGUSR2, 128 + SIGUSR2},
      {{}, nullptr, SIGALRM, 128 + SIGALRM},
      {{}, nullptr, SIGPIPE, 128 + SIGPIPE},
      {{}, nullptr, SIGVTALRM, 128 + SIGVTALRM},
      {{"menu"}, nullptr, SIGRTMIN + 3, 128 + SIGRTMIN + 3},
  };
  for (const auto& row : rows) {
    const std::string name = row.keys ? testing::PrintToString(row.keys) : strsignal(row.signal);
    MenuOptions options = homeless();
    options.args = row.args;
    MenuSession menu(options);
    ASSERT_EQ(menu.nextMenu(), screen("Tarnwick", "", homelessEntries, 0)) << name;
    EXPECT_NE(menu.sttySettings(), menu.sttyAtStart()) << name << ": raw while the menu shows";
    if (row.keys) {
      menu.type(row.keys);
    } else {
      ::kill(menu.pid(), row.signal);
    }
    EXPECT_EQ(menu.wait(), row.status) << name;
    EXPECT_EQ(menu.sttySettings(), menu.sttyAtStart()) << name;
    EXPECT_EQ(menu.all().substr(menu.consumed()), "\033[?25h") << name;
  }
}

}  // namespace
