// The transport seam for tests of the mailbox operations: a Dialer whose transports wrap real
// ones, record what the client wrote and whether it closed each connection, and can be told to
// break at a chosen command (throw, as an unexpected failure would, or fail the write). Test code
// only. The Tap is shared by the test and every transport the dialer made; its accessors may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/imap/client.h"
#include "internal/imap/transport.h"

namespace imap {

// A steady clock that moves on by more than kIdleCheckAfter at every reading: each operation of a
// client made with it comes after a long idle span, so it checks the connection with a NOOP first.
// The scripts of the operations' own tests start with that NOOP; the tests of the skipped check
// use a clock that stands still.
inline std::function<std::chrono::steady_clock::time_point()> IdleSteadyClock() {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t] {
    *t += kIdleCheckAfter + std::chrono::seconds(1);
    return *t;
  };
}

class Tap {
 public:
  // Called with the bytes of each write before they go out; it may throw, or return an error
  // with which the write fails. Set it before the client dials, or while no command runs.
  std::function<base::Status(std::string_view)> on_write;

  // Everything written on every connection, in order.
  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // How many connections were dialed, and whether the latest was closed by the client.
  int dialed() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(closed_.size());
  }
  bool latest_closed() const {
    std::lock_guard lock(mu_);
    return !closed_.empty() && closed_.back();
  }
  // The mailbox argument of the last SELECT written, as on the wire (quoted if it was); empty
  // when none.
  std::string last_selected() const {
    const std::string all = written();
    const size_t at = all.rfind(" SELECT ");
    if (at == std::string::npos) return std::string();
    const size_t start = at + 8;
    return all.substr(start, all.find("\r\n", start) - start);
  }

  class Transport;

 private:
  size_t Opened() {
    std::lock_guard lock(mu_);
    closed_.push_back(false);
    return closed_.size() - 1;
  }
  void Wrote(std::string_view bytes) {
    std::lock_guard lock(mu_);
    written_ += bytes;
  }
  void Closed(size_t connection) {
    std::lock_guard lock(mu_);
    closed_[connection] = true;
  }

  mutable std::mutex mu_;
  std::string written_;       // guarded by mu_
  std::vector<bool> closed_;  // per dialed connection; guarded by mu_
};

// Public only so that TapDialer can make it.
class Tap::Transport final : public imap::Transport {
 public:
  Transport(std::shared_ptr<Tap> tap, std::unique_ptr<imap::Transport> inner)
      : tap_(std::move(tap)), inner_(std::move(inner)), index_(tap_->Opened()) {}

  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view bytes) override {
    if (tap_->on_write) {
      if (base::Status s = tap_->on_write(bytes); !s) return s;
    }
    tap_->Wrote(bytes);
    return inner_->Write(bytes);
  }
  void Close() override {
    tap_->Closed(index_);
    inner_->Close();
  }
  void SetInactivityLimit(std::chrono::milliseconds limit) override {
    inner_->SetInactivityLimit(limit);
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    inner_->SetDeadline(deadline);
  }

 private:
  const std::shared_ptr<Tap> tap_;
  const std::unique_ptr<imap::Transport> inner_;
  const size_t index_;
};

// A Dialer whose transports report to `tap`. It dials `redirect` ("host:port") when set, else the
// address it is asked for: so that a Gmail configuration can be served by a local fake.
inline Dialer TapDialer(std::shared_ptr<Tap> tap, std::optional<std::string> redirect = {}) {
  return [tap = std::move(tap), redirect = std::move(redirect)](
             const std::string& addr, bool use_tls,
             const TransportOptions& limits) -> base::Result<std::unique_ptr<imap::Transport>> {
    base::Result<std::unique_ptr<imap::Transport>> inner =
        Dial(redirect.value_or(addr), use_tls, limits);
    if (!inner) return inner.error();
    return std::unique_ptr<imap::Transport>(
        std::make_unique<Tap::Transport>(tap, std::move(*inner)));
  };
}

}  // namespace imap
