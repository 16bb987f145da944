#pragma once

#include "infrastructure/database/database.h"

namespace quorlen::bench {

// Stores one project with one finished import session of segments transcript
// segments of 80 characters, in one transaction; exits with a message when a
// step fails.
void seed_transcript(database::Database& db, int segments);

}  // namespace quorlen::bench
