/*
 * Plays scripted IMAP conversations over loopback sockets from one worker thread, which loops in
 * Run. Run accepts a connection, Play walks its script, and TakeItem cuts the received bytes into
 * the items that the steps compare; a connection whose steps have run out is parked and watched by
 * CheckParked for stray input. The listener is polled only while no script is in progress, so a
 * further client waits in the backlog. The worker publishes items, counts and the first failure
 * under mu_ and signals changed_, on which WaitUntilDone sleeps.
 */
#include "testing/fake_imap_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "testing/imap_wire.h"

namespace testsupport {
namespace {

constexpr std::string_view kPayloadLine =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\r\n";

std::string Errno(std::string_view op) {
  std::string m(op);
  m += ": ";
  m += std::strerror(errno);
  return m;
}

// Matches without recursion by remembering only the latest star and where its run began in the
// text. The whole text must match, so a pattern without a star is a plain comparison.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lets the star take one more byte and tries again. For "a*c"
      // against "abcc" the first "c" matches too early, so the star grows to "bc" and the last "c"
      // completes the match.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::pair<std::string_view, std::string_view> SplitTag(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, ""};
  return {line.substr(0, space), line.substr(space)};  // the rest keeps its leading space
}

// Only the script's own text is searched: `pos` moves through `text`, so a tag that itself
// contained "$TAG" would not be expanded again.
std::string Substitute(std::string_view text, const std::string& tag) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find("$TAG", pos);
    out.append(text.substr(pos, at - pos));
    if (at == std::string_view::npos) return out;
    out += tag;
    pos = at + 4;
  }
}

// Words an expectation for failure messages. The first word of a tagged step is replaced because
// any tag would have matched there: "x NOOP" is shown as "<TAG> NOOP".
std::string Describe(const FakeStep& step) {
  switch (step.action) {
    case FakeStep::kExpect:
    case FakeStep::kExpectGlob:
      return "\"<TAG>" + std::string(SplitTag(step.text).second) + "\"";
    case FakeStep::kExpectRaw:
      return "\"" + step.text + "\"";
    default:
      return "a send";
  }
}

}  // namespace

// State of one accepted socket, touched only by the worker thread and therefore not locked. The
// descriptor is a plain int: whoever drops a Connection must close it or hand it on.
struct FakeImapServer::Connection {
  int fd = -1;
  int number = 0;  // 1-based, in accept order
  const FakeScript* script = nullptr;
  size_t step = 0;
  std::string buffer;
  std::optional<size_t> literal;  // bytes announced by the last item, read before the next line
  std::string tag;
  bool eof = false;

  // Takes the next client item out of the buffer, if it is complete.
  std::optional<std::string> TakeItem() {
    size_t skip = literal.value_or(0);
    if (buffer.size() < skip) return std::nullopt;
    // The search starts behind the literal, so line feeds inside it do not end the item. With 5
    // bytes announced and "ab\r\nc)\r\n" buffered, the item is "ab\r\nc)".
    size_t nl = buffer.find('\n', skip);
    if (nl == std::string::npos) return std::nullopt;
    // A carriage return at or before `skip` belongs to the literal and must stay; the comparison
    // also keeps the index from going below zero for an empty line.
    size_t end = nl > skip && buffer[nl - 1] == '\r' ? nl - 1 : nl;
    std::string item = buffer.substr(0, end);
    buffer.erase(0, nl + 1);
    // Only the part behind the literal is examined, so literal bytes that look like an
    // announcement are not taken for one. An item may announce the next literal in turn.
    literal = TrailingLiteral(std::string_view(item).substr(skip));
    return item;
  }
};

// Repeats the 64-byte line and cuts the last copy: Payload(100) is one full line and the first 36
// bytes of another.
std::string FakeImapServer::Payload(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(kPayloadLine.substr(0, n - out.size()));
  return out;
}

base::Result<std::unique_ptr<FakeImapServer>> FakeImapServer::Start(
    std::vector<FakeScript> scripts) {
  std::unique_ptr<FakeImapServer> server(new FakeImapServer());
  server->scripts_ = std::move(scripts);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error{Errno("socket")};
  // Stored at once, so that on a later error return the destructor closes it.
  server->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, which lets the kernel choose a free one; getsockname then writes
  // the chosen port back into `addr`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error{Errno("listen 127.0.0.1:0")};
  }
  server->port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error{Errno("pipe")};
  server->wake_read_ = pipe_fds[0];
  server->wake_write_ = pipe_fds[1];
  // Started last, because Run reads the descriptors and scripts set above without a lock.
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

FakeImapServer::~FakeImapServer() {
  if (thread_.joinable()) {
    // The byte is never read, so the pipe stays readable and ends both a wait inside SendAll and
    // the poll in Run.
    char byte = 0;
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    // The worker uses the descriptors below until it returns, so they are closed only after the
    // join.
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_read_, wake_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> FakeImapServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FakeImapServer::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool FakeImapServer::done() const {
  std::lock_guard lock(mu_);
  return failure_.empty() && finished_ == scripts_.size();
}

bool FakeImapServer::WaitUntilDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // A failure ends the wait early, since the remaining scripts can no longer count as done; the
  // result is then false.
  changed_.wait_for(lock, limit, [&] { return !failure_.empty() || finished_ == scripts_.size(); });
  return failure_.empty() && finished_ == scripts_.size();
}

int FakeImapServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Keeps the first message, as later ones are often consequences of it. Takes mu_, so the caller
// must not hold it; the same goes for Note.
void FakeImapServer::Fail(const std::string& message) {
  std::lock_guard lock(mu_);
  if (failure_.empty()) failure_ = message;
  changed_.notify_all();
}

void FakeImapServer::Note(std::string item) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(item));
  changed_.notify_all();
}

bool FakeImapServer::SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Accepted sockets are non-blocking, so a full send buffer shows up here instead of blocking
    // the thread beyond the destructor's reach.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait for room, but give way to the destructor.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Runs the connection's steps until one needs client bytes that have not arrived.
FakeImapServer::Outcome FakeImapServer::Play(Connection& c) {
  const FakeScript& script = *c.script;
  // Counts a script as run to its end. Run gives up the active connection on every outcome except
  // kWaiting, so no script is counted twice. Failures return without it, which keeps finished_
  // short of the total.
  auto finish = [&](Outcome outcome) {
    std::lock_guard lock(mu_);
    ++finished_;
    changed_.notify_all();
    return outcome;
  };
  while (c.step < script.size()) {
    const FakeStep& step = script[c.step];
    std::string where =
        "connection " + std::to_string(c.number) + ", step " + std::to_string(c.step + 1) + ": ";
    switch (step.action) {
      case FakeStep::kExpect:
      case FakeStep::kExpectRaw:
      case FakeStep::kExpectGlob: {
        std::optional<std::string> item = c.TakeItem();
        if (!item) {
          // Checked only after TakeItem found nothing, so complete lines sent just before the
          // client closed are still matched.
          if (c.eof) {
            Fail(where + "client closed the connection; expected " + Describe(step));
            return Outcome::kClose;
          }
          // The step index is left alone, so the next call tries this same step again with more
          // bytes.
          return Outcome::kWaiting;
        }
        // Recorded before the comparison, so received() also shows the item that failed.
        Note(*item);
        bool match = false;
        if (step.action == FakeStep::kExpectRaw) {
          match = *item == step.text;
        } else {
          auto [tag, rest] = SplitTag(*item);
          std::string_view want = SplitTag(step.text).second;
          match = !tag.empty() &&
                  (step.action == FakeStep::kExpect ? rest == want : GlobMatch(want, rest));
          // The tag is a view into `item`, which dies with this block, so it is copied for later
          // "$TAG" replacements.
          if (match) c.tag = std::string(tag);
        }
        if (!match) {
          Fail(where + "expected " + Describe(step) + ", got \"" + *item + "\"");
          return Outcome::kClose;
        }
        break;
      }
      case FakeStep::kSend:
        if (!SendAll(c.fd, Substitute(step.text, c.tag))) {
          Fail(where + "the client went away before the server's bytes were sent");
          return Outcome::kClose;
        }
        break;
      case FakeStep::kSendSlowly: {
        const std::string text = Substitute(step.text, c.tag);
        bool gone = false;
        for (size_t pos = 0; pos < text.size() && !gone;) {
          const size_t eol = text.find('\n', pos);
          // A last piece without a line feed is sent too: "a\nb" goes out as "a\n" and "b", with a
          // pause before each.
          const size_t end = eol == std::string::npos ? text.size() : eol + 1;
          std::this_thread::sleep_for(step.pause);
          gone = !SendAll(c.fd, std::string_view(text).substr(pos, end - pos));
          pos = end;
        }
        if (gone) {
          c.step = script.size();
          return finish(Outcome::kClose);
        }
        break;
      }
      case FakeStep::kSendBytes: {
        // 65536 is a multiple of the line length, so one chunk repeats seamlessly.
        static const std::string chunk = Payload(65536);
        for (size_t left = step.size; left > 0;) {
          size_t n = std::min(left, chunk.size());
          if (!SendAll(c.fd, std::string_view(chunk).substr(0, n))) {
            Fail(where + "the client went away during a large send");
            return Outcome::kClose;
          }
          left -= n;
        }
        break;
      }
      case FakeStep::kClose:
        c.step = script.size();
        return finish(Outcome::kClose);
      case FakeStep::kSilent:
        c.step = script.size();
        return finish(Outcome::kSilent);
    }
    ++c.step;
  }
  return finish(Outcome::kEnded);
}

namespace {

// Drains the socket until it would block, so it needs a non-blocking descriptor. Bytes received
// before the end of the stream are kept in `buffer`.
void ReadAvailable(int fd, std::string& buffer, bool& eof) {
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      buffer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    eof = true;  // end of stream or a reset: either way the client is gone
    return;
  }
}

}  // namespace

// A connection whose script has ended: true while it is to stay open. Anything the client sends
// now is a departure; its close is the normal end.
bool FakeImapServer::CheckParked(Connection& p) {
  std::optional<std::string> item = p.TakeItem();
  // An unfinished line counts as stray input once the client has closed; until then it may still
  // grow.
  if (!item && p.eof && !p.buffer.empty()) item = p.buffer;
  if (item) {
    Note(*item);
    Fail("connection " + std::to_string(p.number) +
         ": unexpected client line after the end of its script: \"" + *item + "\"");
    return false;
  }
  return !p.eof;
}

void FakeImapServer::Run() {
  std::optional<Connection> active;
  std::vector<Connection> parked;
  std::vector<int> silent;  // held open, never read
  size_t next_script = 0;

  while (true) {
    // Played before polling, because a script may begin with a send, such as a greeting, that no
    // client byte would trigger.
    if (active) {
      switch (Play(*active)) {
        case Outcome::kWaiting:
          break;
        case Outcome::kClose:
          ::close(active->fd);
          active.reset();
          break;
        case Outcome::kSilent:
          silent.push_back(active->fd);
          active.reset();
          break;
        case Outcome::kEnded:
          if (CheckParked(*active)) {
            parked.push_back(std::move(*active));
          } else {
            ::close(active->fd);
          }
          active.reset();
          break;
      }
    }

    // Slot 0 is the wake pipe, slot 1 the active connection or else the listener, and slot 2 + i
    // belongs to parked[i].
    std::vector<pollfd> fds;
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({active ? active->fd : listen_fd_, POLLIN, 0});
    for (const Connection& p : parked) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    // Goes backwards so that erasing an entry leaves the lower indices in step with their poll
    // slots.
    for (size_t i = parked.size(); i-- > 0;) {
      if (fds[2 + i].revents == 0) continue;
      ReadAvailable(parked[i].fd, parked[i].buffer, parked[i].eof);
      if (!CheckParked(parked[i])) {
        ::close(parked[i].fd);
        parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }

    if (fds[1].revents == 0) continue;
    if (active) {
      ReadAvailable(active->fd, active->buffer, active->eof);
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int number;
    {
      std::lock_guard lock(mu_);
      number = ++accepted_;
      changed_.notify_all();
    }
    // After a failure no further script is started, so one departure does not set off a chain of
    // misleading ones.
    if (!failure().empty()) {
      ::close(fd);
    } else if (next_script >= scripts_.size()) {
      Fail("connection " + std::to_string(number) + ": unexpected connection (" +
           std::to_string(scripts_.size()) + " scripted)");
      ::close(fd);
    } else {
      active.emplace();
      active->fd = fd;
      active->number = number;
      // The pointer stays valid because scripts_ is not changed once the thread runs.
      active->script = &scripts_[next_script++];
    }
  }

  if (active) ::close(active->fd);
  for (const Connection& p : parked) ::close(p.fd);
  for (int fd : silent) ::close(fd);
}

}  // namespace testsupport
