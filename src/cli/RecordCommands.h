#pragma once

#include "cli/CommandLine.h"

namespace tlv::cli {

// The commands over our own records of each site: local copies, retention, freshness and runs.
// Each returns the exit status.

// verify SITE...|--all [--json]: reads every recorded copy's files again and compares sizes
// and checksums; 0 when all match, 1 otherwise.
int VerifyCopies(const TCommandLine& c);
// prune SITE...|--all [--dry-run] [--json]: applies each site's retention rule.
int PruneCopies(const TCommandLine& c);
// status [SITE...] [--json] [--prometheus FILE]: 0 when every site is fresh and its last run
// succeeded, 1 otherwise.
int ShowStatus(const TCommandLine& c);
// history SITE [--json]: the site's runs, newest first.
int ShowHistory(const TCommandLine& c);

} // namespace tlv::cli
