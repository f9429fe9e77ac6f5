#pragma once
// The faults a test can ask of kovra through KOVRA_FAULTS: a semicolon-separated
// list of NAME or NAME=VALUE (see README.md).

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct Faults {
  bool getaddrinfo = false;           // host names do not resolve (addresses do)
  std::optional<std::string> network;  // connection fails unless the port is 4437
  std::optional<std::string> critical; // a critical account error before any work
  std::optional<std::string> error;    // one extra line on the error stream
  long crashAfter = -1;                // crash in the middle of record N+1
  long hangAfter = -1;                 // stop answering after N records
  long slowMs = 0;                     // pause before each record
  long splitMs = -1;                   // write each line in two parts, this far apart
  bool noFinalNewline = false;         // the last record lacks its "\n"
  bool invalidUtf8 = false;            // one record named in Mac OS Roman bytes
  long emit = 0;                       // synthetic records written first
  long stderrFloodKb = 0;              // error text written before anything else
  // One line written to standard error itself (whatever --e= says) before
  // anything else: the warnings an engine prints there while it runs.
  std::optional<std::string> standardError;
  std::optional<int> exitCode;         // exit status at a normal end
  long dropAfter = -1;                 // the connection drops after N records, whatever the port
  long dropFirst = 0;                  // the first N backups and restores fail to connect, later ones work
  bool tunnelDown = false;             // locations through the local tunnel (host "localhost") fail
  std::optional<std::string> failUpload;       // the upload of the file with this name fails (I/O error)
  std::optional<std::string> checksumChanged;  // the file with this name reports its content changed
  std::optional<std::string> failLink;         // the link of the file with this name is refused
  bool failDedupCheck = false;                 // a --dedup-check run writes to standard error
  bool wrapRecord = false;             // the quota record comes in two lines
  // A backup or restore that has read its list creates DIR/listed and waits
  // (at most 120 s) for DIR/go before it reads any file: a test changes the
  // tree in between.
  std::optional<std::string> pauseAfterList;
  // A backup whose list names a file called `name` creates DIR/held once its
  // records are written and waits (at most 120 s) for DIR/go before it ends:
  // a test decides which of two engines ends first. May be given more than once.
  struct HoldEnd {
    std::string name;
    std::string folder;
  };
  std::vector<HoldEnd> holdEnd;

  static Faults fromEnvironment();
};

}  // namespace kovra
