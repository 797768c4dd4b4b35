// dxesim verify: would this Secure Boot configuration accept this image? Runs the image
// through ImageSecurityDriver's FileAuthentication on the virtual platform, with the
// given EFI signature list files as db, dbx and dbt, and reports the verdict, the
// records added to the image execution information table and the authorising db entry.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dxesim {

struct VerifyOptions {
  std::string image;
  std::vector<std::string> db, dbx, dbt;  // several files of one database are concatenated
  int secure_boot = 1;
  bool audit = false;
  std::string origin = "fixed";  // fv, option-rom, removable, fixed, none
  bool json = false;
};

// Exit status: 0 allowed, 1 refused, 2 usage error or unreadable/malformed file.
int Verify(const VerifyOptions& options, std::ostream& out, std::ostream& err);

}  // namespace dxesim
