/*
 * Turns a set of metric values into exposition text and, as a separate step, puts text on disk.
 * Exposition escapes the labels once, then appends each metric to one string: a HELP and TYPE pair
 * from Family, followed by its lines from Sample. WriteTextfile takes any content, fills a
 * temporary file beside the target and renames it over the target as the last step, so a failure
 * before that leaves the old file in place.
 */
#include "internal/metrics/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "internal/base/file.h"

namespace metrics {
namespace {

// A sample value as Prometheus reads it: integers in decimal, other numbers in the shortest form
// that reads back to the same double.
std::string Number(double v) {
  // The shortest form of a double fits well within 64 characters. to_chars ignores the locale and
  // picks the shorter of plain and exponent notation: 0.25 stays "0.25", 1700000000 becomes
  // "1.7e+09".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Must come once per metric name, ahead of its samples. `help` is written as it stands, so it must
// not contain a line break or a backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The text between the braces of a sample: name="value" pairs, values escaped (\\, \" and \n).
std::string LabelText(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    // Each pair adds at least its quotes, so `out` is empty only before the first one.
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    // Going byte by byte is fine for UTF-8, whose multi-byte characters never contain these three
    // ASCII bytes. The value a"b comes out as a\"b.
    for (char c : value) {
      if (c == '\\' || c == '"') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

// `labels` must already be escaped, as LabelText returns it. When it is empty the braces are left
// out: "name 5".
void Sample(std::string& out, std::string_view name, std::string_view value,
            std::string_view labels) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Takes an integer rather than going through Number, so that large counts keep every digit.
void Counter(std::string& out, std::string_view name, std::string_view help, int64_t value,
             std::string_view labels) {
  Family(out, name, "counter", help);
  Sample(out, name, std::to_string(value), labels);
}

void Gauge(std::string& out, std::string_view name, std::string_view help, double value,
           std::string_view labels) {
  Family(out, name, "gauge", help);
  Sample(out, name, Number(value), labels);
}

}  // namespace

std::string Exposition(const ServiceMetrics& m, const Labels& labels) {
  const std::string l = LabelText(labels);
  const auto step = [&l](std::string_view name) {
    // With l as host="a", step("save") gives host="a",step="save"; with no labels the comma goes
    // too. The name is not escaped, so it has to be a plain word.
    return (l.empty() ? "" : l + ",") + "step=\"" + std::string(name) + "\"";
  };
  std::string out;
  Counter(out, "vellimor_cycles_total", "Processing cycles run since start-up.", m.cycles, l);
  Counter(out, "vellimor_messages_processed_total",
          "Messages answered (or found answered) and moved to the processed folder.",
          m.messages_processed, l);
  constexpr std::string_view kFailed = "vellimor_messages_failed_total";
  // Written by hand instead of through Counter, because three samples share one name and the
  // format allows only one TYPE line for it.
  Family(out, kFailed, "counter",
         "Messages that failed, by the step that failed: generate (the reply), save (the "
         "draft), mark (read and moved).");
  Sample(out, kFailed, std::to_string(m.failed_generate), step("generate"));
  Sample(out, kFailed, std::to_string(m.failed_save), step("save"));
  Sample(out, kFailed, std::to_string(m.failed_mark), step("mark"));
  Counter(out, "vellimor_api_attempts_total", "Chat-completion requests sent.", m.api_attempts, l);
  Counter(out, "vellimor_api_failures_total",
          "Chat-completion requests that gave no answer to use (no response, a status other "
          "than 200, an answer that cannot be read or is empty).",
          m.api_failures, l);
  Counter(out, "vellimor_prompt_tokens_total",
          "Prompt tokens, as the chat-completion answers reported them.", m.prompt_tokens, l);
  Counter(out, "vellimor_completion_tokens_total",
          "Completion tokens, as the chat-completion answers reported them.", m.completion_tokens,
          l);
  Gauge(out, "vellimor_last_cycle_duration_seconds", "How long the last processing cycle took.",
        m.last_cycle_seconds, l);
  Gauge(out, "vellimor_last_success_timestamp_seconds",
        "Unix time at which the last cycle without any error ended; 0 until one has.",
        m.last_success_unix, l);
  return out;
}

base::Status WriteTextfile(const std::string& path, std::string_view content) {
  // "/var/m/a.prom" splits into "/var/m/" and "a.prom"; a bare name leaves the directory empty,
  // meaning the current one. The temporary file has to share the target's directory because rename
  // cannot cross file systems.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + name + ".XXXXXX";
  // Overwrites the X's in `tmp` with the name chosen, so from here on `tmp` is the real path to
  // unlink or rename.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("create temporary file for", path, errno);

  // `err` is taken by value at the call, before close and unlink can change errno. For use only
  // while `fd` is open.
  const auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::ErrnoError(op, tmp, err);
  };
  // mkostemp makes the file 0600; the collector may run as another user.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  // write may accept fewer bytes than asked: if 4 of 10 go through, the next round sends 6 from
  // offset 4. Empty content skips the loop and gives an empty file.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so that a crash never leaves an empty file under the name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not go through `fail`, which would close the descriptor a second time; the number may by
  // then belong to a file opened by another thread.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("close", tmp, err);
  }
  // Replaces an existing target in one step, so a reader finds either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename", tmp + " to " + path, err);
  }
  return base::Ok();
}

}  // namespace metrics
