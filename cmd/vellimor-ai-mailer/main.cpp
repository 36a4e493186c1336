#include <curl/curl.h>

#include "cmd/vellimor-ai-mailer/app.h"

int main(int argc, char** argv) {
  // libcurl's global state is set up once, before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return mailer::Run(argc, argv);
}
