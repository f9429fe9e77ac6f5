/*
 * Copies the whole record, then resets two fields, so fields added later are copied too.
 */
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"

namespace tarsel {

TarselCoreOperationProgressModel TarselCoreOperationProgressModel::copy() const {
  TarselCoreOperationProgressModel out = *this;
  out.totalQuotaSize = 0;
  out.gotParseOutPut = false;
  return out;
}

}  // namespace tarsel
