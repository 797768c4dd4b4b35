// dxesim: the command-line face of the virtual platform.
//
//   dxesim boot [--board FILE] [--out DIR] [--json] [--vars FILE]
//   dxesim verify IMAGE [--db FILE]... [--dbx FILE]... [--dbt FILE]... [--secure-boot 0|1]
//                 [--audit] [--origin fv|option-rom|removable|fixed|none] [--json]
//
// Runs the four drivers through a whole boot on a board description (the built-in
// default board without --board) and reports what happened.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "sim/board/BoardJson.h"
#include "sim/boot/Scenario.h"
#include "sim/cli/Verify.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Messages go to stderr, which keeps stdout free for the report; 2 is the exit code for errors in
// the input or output files.
int Fail(const std::string& message) {
  std::cerr << "dxesim: " << message << "\n";
  return 2;
}

// A path that cannot be opened also gives false, since writing to a failed stream leaves it
// failed.
bool WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), (std::streamsize)size);
  return (bool)out;
}

// Returns 0 when the boot ran and its outputs were written, even if the platform halted or was
// reset; that outcome is in the report, not in the exit code.
int Boot(const std::string& board_file, const std::string& out_dir, bool as_json, const std::string& vars_file) {
  json board;
  std::string board_dir = ".";
  std::string where = "default board";
  if (!board_file.empty()) {
    where = board_file;
    std::ifstream in(board_file);
    if (!in) return Fail(board_file + ": cannot read the board file");
    try {
      // The third argument keeps exceptions on, which the handler below needs, and the last one
      // allows comments in board files.
      board = json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
      return Fail(board_file + ": not valid JSON (" + std::string(e.what()) + ")");
    }
    // "boards/a.json" gives "boards", while a bare "a.json" gives an empty parent, replaced by "."
    // for the current directory.
    board_dir = fs::path(board_file).parent_path().string();
    if (board_dir.empty()) board_dir = ".";
  }

  try {
    // A null board selects the built-in one together with the sections' default scripts.
    sim::Scenario scenario(board_file.empty() ? nullptr : &board, board_dir);
    if (!vars_file.empty()) scenario.LoadVariables(vars_file);
    json report = scenario.Run();

    // Saved after Run, so the file carries the boot's changes into the next one. If saving fails,
    // the function returns before any report is printed.
    if (!vars_file.empty()) {
      auto r = scenario.platform().Variables().Save(vars_file);
      if (!r.ok) return Fail(vars_file + ": " + r.error);
    }
    if (!out_dir.empty()) {
      std::error_code ec;
      // A directory that already exists is not an error; the error_code overload reports failures
      // without throwing.
      fs::create_directories(out_dir, ec);
      if (ec) return Fail(out_dir + ": " + ec.message());
      auto r = scenario.platform().Variables().Save((fs::path(out_dir) / "variables.bin").string());
      if (!r.ok) return Fail(out_dir + ": " + r.error);
      // The entries hold plain pointers to data they do not own, so they are written while the
      // scenario is still alive.
      for (const auto& t : scenario.PublishedTables()) {
        fs::path p = fs::path(out_dir) / (t.name + ".bin");
        if (!WriteFile(p, t.data, t.size)) return Fail(p.string() + ": cannot write");
      }
      std::string text = report.dump(2) + "\n";
      if (!WriteFile(fs::path(out_dir) / "report.json", text.data(), text.size()))
        return Fail(out_dir + ": cannot write report.json");
    }
    if (as_json) {
      std::cout << report.dump(2) << "\n";
    } else {
      scenario.WriteText(report, std::cout);
    }
    return 0;
  } catch (const sim::BoardError& e) {
    // The prefix is the board file's path or "default board", also for errors from elsewhere, such
    // as a variable file that does not load.
    return Fail(where + ": " + e.what());
  } catch (const std::exception& e) {
    return Fail(where + ": " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dxesim: the virtual platform that runs the four UEFI drivers"};
  // Exactly one subcommand must be given; without one, parse throws and the handler below sets the
  // exit code.
  app.require_subcommand(1);

  std::string board_file, out_dir, vars_file;
  bool as_json = false;
  CLI::App* boot = app.add_subcommand("boot", "run the drivers through a whole boot and report what happened");
  boot->add_option("--board", board_file, "board description (JSON); the built-in default board without it")
      ->check(CLI::ExistingFile);
  boot->add_option("--out", out_dir, "also write the variable store, the report and published tables here");
  boot->add_option("--vars", vars_file,
                   "variable file: loaded before the boot when it exists, written after it (a next boot sees it)");
  boot->add_flag("--json", as_json, "one JSON document on stdout instead of the readable report");

  dxesim::VerifyOptions verify_options;
  CLI::App* verify = app.add_subcommand("verify", "would this Secure Boot configuration accept this image?");
  verify->add_option("IMAGE", verify_options.image, "the PE/COFF image to verify")->required();
  verify->add_option("--db", verify_options.db, "EFI signature list file for db (repeatable; concatenated)");
  verify->add_option("--dbx", verify_options.dbx, "EFI signature list file for dbx (repeatable; concatenated)");
  verify->add_option("--dbt", verify_options.dbt, "EFI signature list file for dbt (repeatable; concatenated)");
  verify->add_option("--secure-boot", verify_options.secure_boot, "the SecureBoot variable: 0 or 1 (default 1)");
  verify->add_flag("--audit", verify_options.audit, "AuditMode 1: record every check, refuse nothing");
  verify->add_option("--origin", verify_options.origin,
                     "where the image comes from: fv, option-rom, removable, fixed (default) or none");
  verify->add_flag("--json", verify_options.json, "one JSON object on stdout instead of the readable report");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A help request arrives here as an exception too, with code 0, and stays 0. The subcommand is
    // read from argv[1] because parsing did not finish: a wrong option after verify gives 2, while
    // boot keeps the library's code.
    const int code = app.exit(e);
    // A usage error of verify exits with 2, as its other input errors do.
    return (code != 0 && argc > 1 && std::string(argv[1]) == "verify") ? 2 : code;
  }
  if (boot->parsed()) return Boot(board_file, out_dir, as_json, vars_file);
  if (verify->parsed()) return dxesim::Verify(verify_options, std::cout, std::cerr);
  return 2;
}
