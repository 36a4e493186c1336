/*
 * Relays IMAP traffic between local clients and a target address on one thread, and disturbs it
 * where an armed fault matches a command. Run receives into from_client and from_server;
 * RelayClientBytes and RelayServerBytes split these by lines and literals and move them to
 * to_server and to_client, which Run writes out. OnCommand records each command and picks the
 * fault, whose effect is then applied by the relay methods, ForwardToClient or BeginClose. All
 * shared state is guarded by mu_, which the thread gives up only while it polls, so the public
 * methods can change connections between rounds.
 */
#include "testing/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/ascii.h"
#include "testing/imap_wire.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A side stops being read while this much waits to be written to the other side.
constexpr size_t kQueueLimit = 1 << 20;

std::string Errno(std::string_view op) { return std::string(op) + ": " + std::strerror(errno); }

// The space-separated words of a command line, the tag first.
std::vector<std::string_view> Words(std::string_view line) {
  // The views point into `line`, which must outlive them. Runs of spaces yield no empty words.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    // Without a further space, find returns npos, and the minimum turns that into the end of the
    // line.
    size_t end = std::min(line.find(' ', i), line.size());
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

// An empty needle is found in every text, so a fault with an empty line_contains is not restricted
// by it.
bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  return base::AsciiUpper(text).find(base::AsciiUpper(needle)) != std::string::npos;
}

// Removes at most one line feed and then one carriage return, so further ones in the text survive.
std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A socket address for an IPv4 or IPv6 literal, with its length; 0 when `host` is neither.
socklen_t ParseAddress(const std::string& host, int port, sockaddr_storage& storage) {
  // Both pointers below view this one storage. Clearing it first leaves the fields that are not
  // set here at zero.
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Builds a fault that closes the connection at the chosen point. `answer_bytes` matters only with
// kAfterCommand: a value of 10 lets the command through and then ten bytes from the server, while
// 0 closes without any answer.
Fault Fault::Cut(std::string command, CutPoint where, size_t answer_bytes) {
  Fault f;
  f.action = FaultAction::kCut;
  f.command = std::move(command);
  f.cut = where;
  f.answer_bytes = answer_bytes;
  return f;
}

// The matching command is still queued for the server, but it is not written until the connection
// is thawed.
Fault Fault::Freeze(std::string command) {
  Fault f;
  f.action = FaultAction::kFreeze;
  f.command = std::move(command);
  return f;
}

// Untagged responses ahead of the tagged one still reach the client; the silence then lasts for
// the rest of the connection.
Fault Fault::DropAnswer(std::string command) {
  Fault f;
  f.action = FaultAction::kDropAnswer;
  f.command = std::move(command);
  return f;
}

// One client and its own connection to the target. Bytes wait in the from_ strings until they can
// be interpreted and in the to_ strings until the socket takes them. The two stream positions
// below are what tells a command or a tagged response from literal data that merely looks like
// one.
struct FaultProxy::Connection {
  int id = 0;
  ScopedFd client;
  ScopedFd server;
  std::string from_client;  // received, not yet looked at
  std::string to_server;    // looked at, waiting to be written
  std::string from_server;
  std::string to_client;
  Clock::time_point last_client_bytes;

  // Where the client's stream stands.
  bool command_start = true;           // the next line begins a command
  size_t client_literal = 0;           // bytes of a literal still to come from the client
  bool awaiting_continuation = false;  // a synchronising literal announced, none of its bytes sent
  std::string current_tag;             // of the command sent last
  bool expect_done = false;            // after IDLE: the next line is its DONE
  std::string authenticating;  // tag of an AUTHENTICATE under way: client lines are its answers

  // Where the server's stream stands.
  bool response_start = true;
  size_t server_literal = 0;

  // Faults under way.
  std::string drop_tag;  // kDropAnswer: silence from the tagged response with this tag on
  std::string cut_tag;   // kAtTaggedAnswer: close at the tagged response with this tag
  bool silenced = false;
  bool cut_after_command = false;  // kAfterCommand: the answer budget starts where the command ends
  size_t cut_answer_bytes = 0;
  std::optional<size_t> answer_budget;  // server bytes still to forward before the cut
  bool frozen = false;
  bool closing = false;  // nothing more is read; closed once both queues are written
  bool client_eof = false;
  bool server_eof = false;
};

base::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(const std::string& host, int port) {
  auto proxy = std::unique_ptr<FaultProxy>(new FaultProxy());
  sockaddr_storage target;
  if (ParseAddress(host, port, target) == 0) return base::Error{"not an IP address: " + host};
  proxy->target_host_ = host;
  proxy->target_port_ = port;

  proxy->listener_ = ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (proxy->listener_.get() < 0) return base::Error{Errno("socket")};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error{Errno("bind 127.0.0.1")};
  }
  if (::listen(proxy->listener_.get(), 64) != 0) return base::Error{Errno("listen")};
  if (::getsockname(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error{Errno("getsockname")};
  }
  proxy->port_ = ntohs(addr.sin_port);
  proxy->wake_ = ScopedFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (proxy->wake_.get() < 0) return base::Error{Errno("eventfd")};
  // Comes last, since the thread uses the listener and the event descriptor at once.
  proxy->thread_ = std::thread([p = proxy.get()] { p->Run(); });
  return proxy;
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, then followed by Wake: the thread may be in a poll without a timeout and
    // would otherwise not look at stop_.
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void FaultProxy::Wake() const {
  // An eventfd takes its increment as an 8-byte integer, hence the fixed-width type.
  const uint64_t one = 1;
  // Best effort: a full counter already means a wake-up is pending.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// The command is kept as upper-case words without a tag, ready for OnCommand to compare. No
// wake-up is needed, since faults are consulted only when a command is relayed. A fault with no
// words never fires.
void FaultProxy::Arm(const Fault& fault) {
  Armed armed{fault, {}, 0, false};
  for (std::string_view w : Words(fault.command)) armed.words.push_back(base::AsciiUpper(w));
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(armed));
}

void FaultProxy::FreezeAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : connections_) {
      // A closing connection is left alone, because it has to go on writing its queues before Run
      // can remove it.
      if (!c->closing) c->frozen = true;
    }
    changed_.notify_all();
  }
  Wake();
}

// A limit of zero turns idle freezing off but thaws nothing. The wake-up makes Run work out its
// poll timeout again with the new limit.
void FaultProxy::FreezeWhenIdle(std::chrono::milliseconds idle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_limit_ = idle;
  }
  Wake();
}

void FaultProxy::ThawAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    for (auto& c : connections_) {
      if (!c->frozen) continue;
      c->frozen = false;
      // A thawed connection starts its idle time afresh, or a freeze while idle would take it
      // back at once.
      c->last_client_bytes = now;
      // What arrived before the freeze and was not looked at yet goes on now.
      RelayClientBytes(*c);
      RelayServerBytes(*c);
    }
    changed_.notify_all();
  }
  // Run left this connection out of its current poll set, so it has to build a new one.
  Wake();
}

std::vector<ProxiedCommand> FaultProxy::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

size_t FaultProxy::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts every accepted client, including those for which no connection to the target could be
  // made.
  return accepted_;
}

size_t FaultProxy::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes connections that are closing but still have bytes to write.
  return connections_.size();
}

size_t FaultProxy::frozen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return c->frozen; }));
}

size_t FaultProxy::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

size_t FaultProxy::swallowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return swallowed_;
}

// The predicate runs with mu_ held, so it must read the fields directly; calling a locking
// accessor such as fired() from it would lock the mutex twice. After a timeout the result is what
// the predicate says then.
template <typename Pred>
bool FaultProxy::WaitUntil(Pred done, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, done);
}

// The count covers all commands since the start, not just those after this call. `name` must be in
// upper case and include the second word for UID commands, as in "UID FETCH", because it is
// compared exactly.
bool FaultProxy::WaitForCommand(std::string_view name, size_t count,
                                std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        return static_cast<size_t>(
                   std::count_if(commands_.begin(), commands_.end(),
                                 [&](const ProxiedCommand& c) { return c.name == name; })) >= count;
      },
      limit);
}

bool FaultProxy::WaitForFired(size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return fired_ >= count; }, limit);
}

bool FaultProxy::WaitForFrozen(size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                 [](const auto& c) { return c->frozen; })) >= count;
      },
      limit);
}

bool FaultProxy::WaitForSwallowed(size_t count, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return swallowed_ >= count; }, limit);
}

void FaultProxy::Run() {
  // Held for the whole loop except during poll, so each round handles its events as one unit as
  // far as other threads can see.
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<pollfd> fds;
  std::vector<std::pair<Connection*, bool>> owners;  // per entry after the first two: is_client
  char buf[65536];
  while (!stop_) {
    // Freezes that are due, and when the next one would be.
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    if (idle_limit_ > std::chrono::milliseconds::zero()) {
      for (auto& c : connections_) {
        if (c->frozen || c->closing) continue;
        const Clock::time_point due = c->last_client_bytes + idle_limit_;
        if (due <= now) {
          c->frozen = true;
          continue;
        }
        // Rounded up so that poll does not return before the freeze is due: 0.3 ms left becomes 1,
        // where rounding down would give 0 and a busy loop. The nearest due time wins, so 40 and
        // 25 give a timeout of 25.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
    }
    // Wakes the waiting methods once per round, which covers the idle freezes above and what the
    // previous round swallowed, fired or froze.
    changed_.notify_all();

    fds.clear();
    owners.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (auto& c : connections_) {
      if (c->frozen) continue;  // nothing moves, nothing is noticed
      const bool reading = !c->closing;
      short client = 0;
      // Holding back reads when the other side is slow passes the pressure on to the sender. The
      // limit is tested before a read, so a queue can end up somewhat above it.
      if (reading && !c->client_eof && c->to_server.size() < kQueueLimit) client |= POLLIN;
      if (!c->to_client.empty()) client |= POLLOUT;
      short server = 0;
      if (reading && !c->server_eof && c->to_client.size() < kQueueLimit) server |= POLLIN;
      if (!c->to_server.empty()) server |= POLLOUT;
      if (client != 0) {
        fds.push_back({c->client.get(), client, 0});
        owners.emplace_back(c.get(), true);
      }
      if (server != 0) {
        fds.push_back({c->server.get(), server, 0});
        owners.emplace_back(c.get(), false);
      }
    }

    // Other threads may freeze or thaw connections meanwhile, but only this thread removes them,
    // so the pointers in `owners` stay valid.
    lock.unlock();
    ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (stop_) break;

    if (fds[0].revents != 0) {
      uint64_t count;
      // Resets the counter to zero; otherwise the descriptor would stay readable and every later
      // poll would return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection& c = *owners[i - 2].first;
      const bool is_client = owners[i - 2].second;
      const short revents = fds[i].revents;
      // A freeze may have come while poll waited: then the connection stays as it is.
      if (revents == 0 || c.frozen) continue;
      const int fd = fds[i].fd;
      std::string& out = is_client ? c.to_client : c.to_server;
      // Errors and hang-ups lead here too, so that send reports what is wrong and the queue is
      // given up.
      if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          // A socket may take only part of the queue; the rest waits for the next POLLOUT.
          out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          out.clear();  // the peer is gone: nothing can reach it any more
          BeginClose(c);
        }
      }
      // An entry may have been polled for writing only, and an earlier entry in this round may
      // already have begun the close.
      if ((fds[i].events & POLLIN) == 0 || (revents & (POLLIN | POLLERR | POLLHUP)) == 0 ||
          c.closing) {
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n > 0) {
        if (is_client) {
          c.from_client.append(buf, static_cast<size_t>(n));
          c.last_client_bytes = Clock::now();
        } else {
          c.from_server.append(buf, static_cast<size_t>(n));
        }
        // Client bytes go first, so a command's fault is in place before the server's bytes are
        // examined. Both are called because either side's progress can affect the other.
        RelayClientBytes(c);
        RelayServerBytes(c);
        continue;
      }
      // End of stream or an error on one side.
      if (is_client) {
        c.client_eof = true;
        // An unfinished line goes on as it is; then the connection ends.
        if (!c.frozen && !c.closing) c.to_server += std::exchange(c.from_client, {});
        BeginClose(c);
      } else {
        c.server_eof = true;
        if (c.silenced) continue;  // the client still hears nothing, not even the end
        // BeginClose discards from_server, so an unfinished last line has to be handed on before
        // it.
        if (!c.closing) ForwardToClient(c, std::exchange(c.from_server, {}));
        BeginClose(c);
      }
    }

    // Done after the event loop, because new connections have no entry in this round's `fds`.
    if (fds[1].revents != 0) Accept();
    // Removal waits until both queues are empty, so everything relayed before the close is still
    // delivered where the peer takes it.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
      return c->closing && !c->frozen && c->to_client.empty() && c->to_server.empty();
    });
  }
}

void FaultProxy::Accept() {
  while (true) {
    ScopedFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.get() < 0) return;
    // Counted before the target is contacted; the number also serves as the connection's id,
    // starting from 1.
    ++accepted_;
    sockaddr_storage target;
    const socklen_t len = ParseAddress(target_host_, target_port_, target);
    ScopedFd server(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A loopback connect is answered at once, so it may block the relay thread.
    if (server.get() < 0 ||
        ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target), len) != 0) {
      continue;  // the client's connection closes here
    }
    // Only after connect, which would otherwise return before the connection is made and be taken
    // for a failure.
    SetNonBlocking(server.get());
    auto c = std::make_unique<Connection>();
    c->id = static_cast<int>(accepted_);
    c->client = std::move(client);
    c->server = std::move(server);
    // Idle time runs from the accept; a default time point would lie far in the past and could
    // make an idle freeze due at once.
    c->last_client_bytes = Clock::now();
    connections_.push_back(std::move(c));
  }
}

void FaultProxy::RelayClientBytes(Connection& c) {
  while (!c.closing && !c.frozen && !c.from_client.empty()) {
    // Literal bytes pass unparsed, so a line inside a message is not mistaken for a command. After
    // "a1 APPEND x {3}" the next three bytes go straight through, and the line end behind them
    // completes the command.
    if (c.client_literal > 0) {
      const size_t n = std::min(c.client_literal, c.from_client.size());
      c.to_server.append(c.from_client, 0, n);
      c.from_client.erase(0, n);
      c.client_literal -= n;
      // Once literal bytes flow, a tagged response no longer means that the literal will not come.
      c.awaiting_continuation = false;
      continue;
    }
    const size_t newline = c.from_client.find('\n');
    if (newline == std::string::npos) return;  // the rest of the line is still to come
    // Copied, because `text` must stay readable after the line is erased from the buffer below.
    const std::string line = c.from_client.substr(0, newline + 1);
    const std::string_view text = WithoutLineEnd(line);
    if (c.command_start) {
      if (c.expect_done) {
        // The line that ends IDLE carries no tag, so it is relayed without being recorded or
        // matched against faults.
        c.expect_done = false;
      } else if (c.authenticating.empty() && !OnCommand(c, text)) {
        // The connection is closing and its input is already cleared, so the line is neither
        // erased nor passed on.
        return;
      }
    }
    c.from_client.erase(0, newline + 1);
    c.to_server += line;
    if (std::optional<size_t> literal = TrailingLiteral(text)) {
      c.client_literal = *literal;
      // A client that announces "{5}" waits for the server's consent, while "{5+}" sends its bytes
      // at once.
      c.awaiting_continuation = !text.ends_with("+}");
      // The line after the literal continues this command, so OnCommand must not see it.
      c.command_start = false;
      continue;
    }
    c.command_start = true;
    // Reached only with the command's last line, after any literals, so the server receives the
    // whole command before the cut.
    if (c.cut_after_command) {
      c.cut_after_command = false;
      if (c.cut_answer_bytes == 0) {
        BeginClose(c);
      } else {
        // From here on all server bytes count against the budget, whichever command they answer.
        c.answer_budget = c.cut_answer_bytes;
      }
    }
  }
}

void FaultProxy::RelayServerBytes(Connection& c) {
  while (!c.closing && !c.frozen && !c.from_server.empty()) {
    if (c.silenced) {
      // The target is still read while silenced, so it does not stall; the bytes are only counted.
      swallowed_ += c.from_server.size();
      c.from_server.clear();
      return;
    }
    if (c.server_literal > 0) {
      const size_t n = std::min(c.server_literal, c.from_server.size());
      const std::string bytes = c.from_server.substr(0, n);
      c.from_server.erase(0, n);
      c.server_literal -= n;
      // Literal data is passed on in whatever pieces arrive, without waiting for the whole
      // literal.
      ForwardToClient(c, bytes);
      continue;
    }
    const size_t newline = c.from_server.find('\n');
    if (newline == std::string::npos) return;
    const std::string line = c.from_server.substr(0, newline + 1);
    const std::string_view text = WithoutLineEnd(line);
    // A line behind a literal continues the same response, so its first word is not a tag.
    if (c.response_start) {
      const std::string_view tag = text.substr(0, text.find(' '));
      if (tag != "*" && tag != "+") {
        if (!c.drop_tag.empty() && tag == c.drop_tag) {
          c.silenced = true;
          continue;  // this line and everything after it is swallowed above
        }
        if (!c.cut_tag.empty() && tag == c.cut_tag) {
          // The tagged line is still in from_server and is discarded by the close, while untagged
          // responses already queued are delivered.
          BeginClose(c);
          return;
        }
        // Success and refusal both end the exchange; the client's next line is a command again.
        if (tag == c.authenticating) c.authenticating.clear();
        if (tag == c.current_tag && c.awaiting_continuation) {
          // Refused instead of the continuation: the announced literal never comes.
          c.client_literal = 0;
          c.awaiting_continuation = false;
          c.command_start = true;
        }
      }
    }
    c.from_server.erase(0, newline + 1);
    if (std::optional<size_t> literal = TrailingLiteral(text)) {
      c.server_literal = *literal;
      c.response_start = false;
    } else {
      c.response_start = true;
    }
    ForwardToClient(c, line);
  }
  // A refusal may have released client bytes that waited behind the announced literal.
  if (c.command_start && !c.from_client.empty()) RelayClientBytes(c);
}

// Records the command and applies the first fault that falls due. Returns false only when the
// connection closes before the command, in which case the line must not be relayed. If the command
// has a literal, `line` ends at its announcement.
bool FaultProxy::OnCommand(Connection& c, std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  ProxiedCommand command;
  command.connection = c.id;
  if (!words.empty()) command.tag = std::string(words[0]);
  if (words.size() > 1) command.name = base::AsciiUpper(words[1]);
  // "a1 uid fetch 5 FLAGS" is recorded under the name "UID FETCH".
  if (command.name == "UID" && words.size() > 2) command.name += " " + base::AsciiUpper(words[2]);
  command.line = std::string(line);
  c.current_tag = command.tag;
  if (command.name == "IDLE") c.expect_done = true;
  if (command.name == "AUTHENTICATE") c.authenticating = command.tag;

  const Fault* acting = nullptr;
  for (Armed& armed : faults_) {
    // The added one stands for the tag. The fault's words must be the first words behind it, so
    // "FETCH" matches "a1 FETCH 1 FLAGS" but not "a1 UID FETCH 1 FLAGS".
    if (armed.spent || armed.words.empty() || armed.words.size() + 1 > words.size()) continue;
    bool same = true;
    for (size_t i = 0; i < armed.words.size() && same; ++i) {
      same = base::EqualsIgnoreCase(armed.words[i], words[i + 1]);
    }
    if (!same || !ContainsIgnoreCase(line, armed.fault.line_contains)) continue;
    // Matches are counted per fault and across all connections. With an occurrence of 2 the first
    // match only raises the count and the second one fires.
    if (++armed.seen < armed.fault.occurrence) continue;
    armed.spent = true;
    ++fired_;
    // Several faults can fall due on one command. Each is spent and counted as fired, but only the
    // one armed first acts.
    if (acting == nullptr) acting = &armed.fault;
  }
  const std::string tag = command.tag;
  // Recorded before the fault acts, so commands() also lists a command that was cut off.
  commands_.push_back(std::move(command));
  changed_.notify_all();
  if (acting == nullptr) return true;

  switch (acting->action) {
    case FaultAction::kFreeze:
      // Returning true lets the caller queue the line; its loop then stops, and Run leaves the
      // connection alone until it is thawed.
      c.frozen = true;
      return true;
    case FaultAction::kDropAnswer:
      c.drop_tag = tag;
      return true;
    case FaultAction::kCut:
      switch (acting->cut) {
        case CutPoint::kBeforeCommand:
          BeginClose(c);
          return false;
        case CutPoint::kAfterCommand:
          // Only noted here, because literals of this command may still be on their way;
          // RelayClientBytes starts the cut at its last line.
          c.cut_after_command = true;
          c.cut_answer_bytes = acting->answer_bytes;
          return true;
        case CutPoint::kAtTaggedAnswer:
          c.cut_tag = tag;
          return true;
      }
  }
  return true;
}

void FaultProxy::ForwardToClient(Connection& c, std::string_view bytes) {
  if (!c.answer_budget) {
    c.to_client.append(bytes);
    return;
  }
  // With a budget of 10, a line of 6 bytes passes and leaves 4; from a following line of 8 bytes,
  // 4 are forwarded, 4 are counted as swallowed and the connection closes.
  const size_t n = std::min(bytes.size(), *c.answer_budget);
  c.to_client.append(bytes.substr(0, n));
  *c.answer_budget -= n;
  if (*c.answer_budget > 0) return;
  swallowed_ += bytes.size() - n;
  c.answer_budget.reset();
  BeginClose(c);
}

// Stops the intake but leaves to_client and to_server to be written by Run, which then removes the
// connection. Further calls do nothing, so swallowed bytes are not counted twice.
void FaultProxy::BeginClose(Connection& c) {
  if (c.closing) return;
  c.closing = true;
  // Run skips frozen connections, so a frozen one would never drain its queues and disappear.
  c.frozen = false;
  swallowed_ += c.from_server.size();
  c.from_server.clear();
  c.from_client.clear();
}

}  // namespace testsupport
