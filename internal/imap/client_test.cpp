#include "internal/imap/client.h"
