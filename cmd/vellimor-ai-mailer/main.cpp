#include "cmd/vellimor-ai-mailer/app.h"

int main(int argc, char** argv) { return mailer::Run(argc, argv); }
