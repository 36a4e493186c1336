// GoogleTest helpers over FakeImapServer for any IMAP test: start a server on its scripts, check
// afterwards that every script was played, build scripts from parts, and the usual opening of a
// connection (greeting and LOGIN). Failures are reported through EXPECT_*, so these are called from
// a test body (or a fixture), on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_imap_server.h"

namespace testsupport {

// A fake server whose connection i plays scripts[i]; null, with a test failure recorded, when it
// could not be started.
inline std::unique_ptr<FakeImapServer> Serve(std::vector<FakeScript> scripts) {
  auto server = FakeImapServer::Start(std::move(scripts));
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// Waits for the fake to catch up with the client and checks that it saw exactly what its scripts
// expected, no more and no less.
inline void ExpectScriptsPlayed(const FakeImapServer& server) {
  EXPECT_TRUE(server.WaitUntilDone()) << server.failure();
  EXPECT_EQ(server.failure(), "");
}

// The steps of `parts` one after the other, as one script: Script({GreetingAndLogin(), select}).
inline FakeScript Script(std::initializer_list<std::vector<FakeStep>> parts) {
  FakeScript out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// How a fake server lets a client in. `user` and `password` are what the client's LOGIN carries
// after the tag, as it writes them (atoms here; quote them in the strings otherwise).
struct FakeLogin {
  std::string user = "alice";
  std::string password = "secret";
  std::string greeting_capabilities = "IMAP4rev1";  // the CAPABILITY code of the greeting
  std::string login_capabilities = "IMAP4rev1";     // the CAPABILITY code of LOGIN's OK
};

// "* OK [CAPABILITY <greeting_capabilities>] ready", then the client's "<tag> LOGIN <user>
// <password>" answered with "<tag> OK [CAPABILITY <login_capabilities>] in". The steps that open
// every connection of a client that logs in; a test adds the commands that follow.
inline std::vector<FakeStep> GreetingAndLogin(const FakeLogin& login = {}) {
  return {FakeStep::Send("* OK [CAPABILITY " + login.greeting_capabilities + "] ready\r\n"),
          FakeStep::Expect("A LOGIN " + login.user + " " + login.password),
          FakeStep::Send("$TAG OK [CAPABILITY " + login.login_capabilities + "] in\r\n")};
}

}  // namespace testsupport
