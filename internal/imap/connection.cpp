// New, ensureConnection, reconnect and Close of IMAPClient.
#include <utility>

#include "internal/imap/client.h"
#include "internal/logger/logger.h"

namespace imap {

IMAPClient::IMAPClient(PassKey, const config::IMAPConfig& cfg, const SessionLimits& limits,
                       ClientSeams seams, std::unique_ptr<oauth::TokenSource> tokens,
                       std::shared_ptr<Session> session)
    : config_(cfg),
      limits_(limits),
      seams_(std::move(seams)),
      tokens_(std::move(tokens)),
      client_(std::move(session)),
      last_used_(seams_.steady_now()) {}

base::Result<std::shared_ptr<Session>> IMAPClient::openConnection(const config::IMAPConfig& cfg,
                                                                  const SessionLimits& limits,
                                                                  const Dialer& dial,
                                                                  oauth::TokenSource* tokens) {
  // "%s:%d" as it stands: an IPv6 literal must come with its brackets in the configuration.
  const std::string addr = cfg.Server + ":" + std::to_string(cfg.Port);
  // The session knows its time limits; what TLS trusts comes from the configuration.
  const Dialer trusting = [&dial, &cfg](const std::string& address, bool use_tls,
                                        TransportOptions options) {
    options.ca_file = cfg.TLSCAFile;
    return dial(address, use_tls, options);
  };
  base::Result<std::unique_ptr<Session>> session =
      Session::Open(addr, cfg.UseTLS, limits, trusting);
  if (!session) return base::Wrap("failed to connect to IMAP server", session.error());
  if (base::Status login = signIn(**session, cfg, tokens); !login) {
    (*session)->Close();
    return base::Wrap("failed to login", login.error());
  }
  return std::shared_ptr<Session>(std::move(*session));
}

base::Result<std::unique_ptr<IMAPClient>> IMAPClient::New(const config::IMAPConfig& cfg,
                                                          const SessionLimits& limits,
                                                          ClientSeams seams) {
  base::Result<config::IMAPAuth> method = config::CheckIMAPAuth(cfg);
  if (!method) return base::Wrap("failed to login", method.error());
  std::unique_ptr<oauth::TokenSource> tokens;
  if (*method != config::IMAPAuth::kPassword) {
    tokens = std::make_unique<oauth::TokenSource>(cfg.OAuth2, seams.now);
  }
  base::Result<std::shared_ptr<Session>> session =
      openConnection(cfg, limits, seams.dial, tokens.get());
  if (!session) return session.error();
  return std::make_unique<IMAPClient>(PassKey(), cfg, limits, std::move(seams), std::move(tokens),
                                      std::move(*session));
}

base::Status IMAPClient::ensureConnection() {
  const std::shared_ptr<Session> current = session();
  checked_ = true;
  if (!current) return reconnect();
  const std::chrono::steady_clock::time_point now = seams_.steady_now();
  // A connection used within the last minute is taken as it is: the NOOP would cost a round trip
  // per operation, and a connection that broke meanwhile is found by the operation's own first
  // command (replacedUncheckedConnection). One that is known to be broken needs no NOOP to tell.
  if (current->usable() && now - last_used_ <= kIdleCheckAfter && now >= last_used_) {
    checked_ = false;
    touch();
    return base::Ok();
  }
  // A NO or BAD to NOOP is as much a reason to start afresh as a broken connection; so is a BYE
  // that came with the tagged OK (a server shutting down, an idle timeout): the server closes the
  // connection next.
  base::Status noop = current->usable() ? current->Noop() : base::Ok();
  touch();
  if (noop && current->usable()) return base::Ok();
  // The reason shown is what broke the connection, which may have been an earlier command (the
  // inactivity limit, a cut link), else what the NOOP met.
  base::Error reason = current->broken_by().value_or(
      noop ? base::MakeError(base::ErrorKind::kClosed, "the server ended the session")
           : noop.error());
  logger::WithError(reason).Warn("IMAP connection lost, reconnecting");
  base::Status reconnected = reconnect();
  if (reconnected) logger::Info("Reconnected to IMAP server");
  return reconnected;
}

base::Result<bool> IMAPClient::replacedUncheckedConnection() {
  const std::shared_ptr<Session> current = session();
  if (checked_ || !current || current->usable()) return false;
  checked_ = true;  // once per operation
  logger::WithError(current->broken_by().value_or(
                        base::MakeError(base::ErrorKind::kClosed, "the server ended the session")))
      .Warn("IMAP connection lost, reconnecting");
  base::Status reconnected = reconnect();
  touch();
  if (!reconnected) return reconnected.error();
  logger::Info("Reconnected to IMAP server");
  return true;
}

base::Status IMAPClient::reconnect() {
  base::Result<std::shared_ptr<Session>> fresh =
      openConnection(config_, limits_, seams_.dial, tokens_.get());
  if (!fresh) return fresh.error();
  // The old connection is useless (its NOOP failed): no LOGOUT on it.
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(client_mu_);
    old = std::exchange(client_, std::move(*fresh));
  }
  if (old) old->Close();
  return base::Ok();
}

base::Status IMAPClient::Close() {
  if (const std::shared_ptr<Session> current = session()) current->Shutdown();
  return base::Ok();
}

}  // namespace imap
