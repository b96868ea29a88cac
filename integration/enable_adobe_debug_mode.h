#pragma once
// Adobe's per-user switch that lets CEP panels without a certificate load:
// PlayerDebugMode = "1" under HKEY_CURRENT_USER\Software\Adobe\CSXS.<n>.0,
// for every CEP version from 10.0 up to the one of next year.

#include <string>
#include <vector>

#include "records/result.h"

namespace quorle::integration {

// "10.0" for 2015 up to (year + 1 − 2005).0; empty before 2014.
std::vector<std::string> csxs_versions(int current_year);
// Software\Adobe\CSXS.<version>.
std::string csxs_key(const std::string& version);

// Whether the flag reads exactly "1" (as text) under any key of the list.
bool check_debug_mode();
// Writes the flag as REG_SZ "1" into every key of the list it can create.
// Fails on the first failed write, and when not one key could be created.
Result<std::string> setup_dev_environment();

}  // namespace quorle::integration
