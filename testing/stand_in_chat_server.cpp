// stand-in-chat-server: a STAND-IN for a chat-completions endpoint, for the demo and manual
// runs. No model runs: language questions get "German" or "English" from a word count, reply
// requests a canned HTML text quoting the mail's Subject. Listens on 127.0.0.1 on a port the
// system chooses, prints one line "listening on <url>" to standard output, and serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "testing/chat_server.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread exists

  base::Result<std::unique_ptr<testsupport::ChatServer>> server =
      testsupport::ChatServer::StartStandIn();
  if (!server) {
    std::fprintf(stderr, "stand-in-chat-server: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}
