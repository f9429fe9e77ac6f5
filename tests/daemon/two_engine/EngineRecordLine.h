#pragma once
// One record line of the engine's output, as it writes them, for the tests of
// the readers of its output.

#include <cstdint>
#include <string>

#include "foundation/engine/MVSYNCParser.h"

namespace tarsel::test {

struct RecordLine {
  std::string fname;
  std::string per = "100";
  std::uint64_t size = 100;
  std::uint64_t tottrf = 100;
  std::string type = "FULL";
  std::string rate = "1.00 MB/s";
  // Further attributes written as they stand (" mpc=\"STUDIO\"" ...).
  std::string more;
};

inline std::string recordLine(const RecordLine& l) {
  return "<item offset=\"0\" size=\"" + std::to_string(l.size) + "\" tottrf_sz=\"" + std::to_string(l.tottrf) +
         "\" tot_sz=\"0\" cum_size=\"" + std::to_string(l.tottrf) + "\" per=\"" + l.per + "\" rate_trf=\"" + l.rate +
         "\" remain_time=\"00:00:00\" trf_type=\"" + l.type + "\" fname=\"" + stringByEncodingXMLEntities(l.fname) +
         "\" file_ver=\"1\"" + l.more + "/>\n";
}

}  // namespace tarsel::test
