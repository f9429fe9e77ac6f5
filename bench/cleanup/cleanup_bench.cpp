// cleanup: the listing rebuild of a storage-service account whose root holds
// N files (1,000,000 by run.sh) in M folders. The engine's search output of
// the root (one record per file) is read in pieces, as the sync search hands
// it over, into a fresh listing database. The process's peak resident memory
// is printed as "cleanup peak-memory N MB", beside the size of the search
// text (which the rebuild never holds whole). The reference is the
// database shell importing the same rows into the same table; the last line
// is "cleanup ratio R" (our time / the shell's).
//
// Usage: cleanup_bench [--files N] [--folders N] [--keep]


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/ShellReference.h"
#include "daemon/cleanup/ListingRebuild.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBSharedState.h"

namespace {

using namespace tarsel;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

}  // namespace

int main(int argc, char** argv) {
  const bench::RunSize size = bench::parseRunSize(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "tarsel-cleanup-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string work = tmpl;
  setenv("TARSEL_ROOT", work.c_str(), 1);
  const std::string listingFolder = work + "/listing";
  fs::create_directories(listingFolder);

  LocalDatabaseServices services;
  services.fileDatabases.clock = &bench::machineClock();
  LDBSharedState state(services);
  LDBPathForms forms(state);

  // The engine's search output of the root, written to a file first; the
  // rebuild then reads it in pieces of the size a pipe hands over, as the
  // sync search passes the engine's output on (never the whole text).
  const std::string outputFile = work + "/search-output.txt";
  std::size_t textBytes = 0;
  {
    std::ofstream out(outputFile, std::ios::binary);
    std::string line;
    for (int i = 0; i < size.files; ++i) {
      line = "<item mod_time=\"" + std::to_string(1700000000 + i % 86400) + "\" size=\"" + std::to_string(1000 + i) +
             "\" file_ver=\"1\" in_trash=\"0\" fname=\"/Users/bench/Documents/folder" +
             std::to_string(i % size.folders) + "/file-" + std::to_string(i) + ".txt\"/>\n";
      out << line;
      textBytes += line.size();
    }
    const std::string summary = "<item op=\"summary\"/>\n";
    out << summary;
    textBytes += summary.size();
  }
  const double textMegabytes = static_cast<double>(textBytes) / (1024.0 * 1024.0);
  const double before = bench::peakMegabytes();

  const auto start = std::chrono::steady_clock::now();
  const auto count = ListingRebuild::writeSyncSearchListing(
      [&](SyncSearchService::Lines& lines) {
        std::ifstream in(outputFile, std::ios::binary);
        SyncSearchPieces pieces(lines);
        std::vector<char> buffer(65536);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
          pieces.piece(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        pieces.end();
        return true;
      },
      "/", listingFolder, "anna", forms, bench::machineClock());
  const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
  const double peak = bench::peakMegabytes();
  if (!count || !count->whole || count->inserted != size.files || count->failed != 0) {
    std::cerr << "cleanup: the listing holds " << (count ? count->inserted : -1) << " of " << size.files
              << " files\n";
    return 1;
  }

  // The reference: the shell imports the same rows into an empty table of the same form.
  const std::string listing = listingFolder + "/anna.mv";
  const std::string rowsCsv = work + "/rows.csv";
  const std::string refDb = work + "/reference.mv";
  std::string schema;
  {
    DatabaseHandle db(listing, bench::machineClock());
    if (!db.openWithOutKey()) return 1;
    ResultSet rs = db.executeQuery("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'FILE_TABLE'");
    if (!rs.next()) return 1;
    schema = rs.text(0);
    if (bench::exportTable(db, "FILE_TABLE", rowsCsv) != static_cast<std::size_t>(size.files)) return 1;
  }
  const std::string script = work + "/import.sql";
  {
    std::ofstream s(script);
    s << ".bail on\n" << schema << ";\n.mode csv\n.import " << rowsCsv << " FILE_TABLE\n";
  }
  const double reference = bench::runShell("cleanup", "sqlite3", refDb, script);
  if (bench::countRows(refDb, "FILE_TABLE", false) != size.files) {
    std::cerr << "cleanup: the shell's import differs; the comparison is void\n";
    return 1;
  }

  std::printf("cleanup: listing rebuild of %d files in %d folders from a search text of %.0f MB\n", size.files,
              size.folders, textMegabytes);
  std::printf("cleanup: peak before the rebuild %.0f MB\n", before);
  std::printf("cleanup peak-memory %.0f MB\n", peak);
  std::printf("cleanup: listing rebuild %.3f s, sqlite3 import %.3f s\n", ours, reference);
  if (!size.keep) fs::remove_all(work);
  std::printf("cleanup ratio %.2f\n", ours / reference);
  return 0;
}
