/*
 * Refuses a credentialed step from https to http first; otherwise compares the target with `home`,
 * not with the previous hop.
 */
#include "internal/http/redirect_policy.h"

namespace http {

RedirectVerdict JudgeRedirect(const Origin& home, const Origin& from, const Origin& to,
                              bool credentialed) {
  if (credentialed && from.scheme == "https" && to.scheme == "http") {
    return RedirectVerdict::kRefuse;
  }
  return to == home ? RedirectVerdict::kKeepCredentials : RedirectVerdict::kDropCredentials;
}

}  // namespace http
