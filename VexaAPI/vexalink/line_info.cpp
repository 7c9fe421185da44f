/*
 * Turns the server's fixed-size line-information records into line-table entries while the table's
 * lock is held. The server version picks one of three record layouts. The 154-byte layout also
 * carries recording-control, department and subtype fields. The 105-byte layouts differ only in
 * whether the centrex transfer bytes are read. ApplyLineInfo checks the count against the block
 * that follows before it applies any record.
 */
#include "line_info.h"

#include "call_info.h"
#include "link_status.h"

namespace vexacom {
namespace {

enum class LineForm { kA, kB, kC };

// A null version reads as generation 0 and, like any generation not listed, gives the long layout
// kC.
LineForm FormOf(const CServerVersion* version) {
  const int32_t g = version ? version->generation : 0;
  if (g == kGeneration2000) return LineForm::kA;
  if (g == kGeneration2020 || g == kGeneration2500 || g == kGeneration2510 || g == kGeneration2520 ||
      g == kGeneration2600)
    return LineForm::kB;
  return LineForm::kC;
}

template <size_t N>
void CopyField(char (&to)[N], const uint8_t* from, size_t size) {
  CopyBoundedText(to, N, from, size);
}

}  // namespace

int32_t LineRecordSize(const CServerVersion* version) {
  return FormOf(version) == LineForm::kC ? kLineRecordLong : kLineRecordShort;
}

bool ApplyLineRecord(CLineTable& table, const CServerVersion* version, const uint8_t* r, int32_t size) {
  if (r == nullptr || (size != kLineRecordShort && size != kLineRecordLong)) return false;
  // A 154-byte record is always read as kC. A 105-byte one is kA only for generation 0x2000 and kB
  // otherwise, even when the version itself would call for kC.
  const LineForm form =
      size == kLineRecordLong ? LineForm::kC : FormOf(version) == LineForm::kA ? LineForm::kA : LineForm::kB;
  const int32_t pad = callinfo::ReadInt(r, 0);
  LineTableLock lock(table);
  CLineRecord fresh;
  // A known pad is written in place under the lock, so its calls and the fields not read here keep
  // their values. An unknown pad is filled into `fresh` and then copied into the table by Set.
  CLineRecord* line = table.GetByPad(pad);
  const bool known = line != nullptr;
  if (!known) line = &fresh;
  line->pad = pad;
  line->State = callinfo::ReadInt(r, 4);
  line->Type = callinfo::ReadInt(r, 8);
  CopyField(line->Number, r + 12, 12);
  if (form == LineForm::kC) {
    line->EnableCentrexTrans = r[24];
    CopyField(line->CentrexTransNumber, r + 25, 5);
    line->LineInfoWord = callinfo::ReadInt(r, 30);
    line->AllowDND = r[34];
    line->Activity = r[35];
    CopyField(line->FirstName, r + 36, 32);
    CopyField(line->LastName, r + 68, 32);
    CopyField(line->PhysicalPort, r + 100, 9);
    line->TrunkDirection = r[109];
    line->TrunkAccessCode = r[110];
    line->TrunkType = r[111];
    // This only ever sets the workgroup flag; a record without bit 0x10 leaves a flag of 1 as it
    // was.
    if ((r[111] & 0x10) != 0) line->WorkgroupFlag = 1;
    line->RecordingState = r[112];
    line->RecordCtrlPad = callinfo::ReadInt(r, 113);
    line->RecordCtrlFlags = r[117];
    CopyField(line->DepartmentName, r + 118, 32);
    line->SubType = callinfo::ReadInt(r, 150);
  } else {
    if (form == LineForm::kB) {
      line->EnableCentrexTrans = r[24];
      CopyField(line->CentrexTransNumber, r + 25, 8);
    }
    CopyField(line->FirstName, r + 33, 32);
    CopyField(line->LastName, r + 65, 32);
    CopyField(line->PhysicalPort, r + 97, 5);
    line->TrunkDirection = r[102];
    line->TrunkAccessCode = r[103];
    line->TrunkType = r[104];
  }
  line->Valid = 1;
  // Set takes the table's lock a second time, which the recursive mutex allows.
  return known || table.Set(pad, fresh);
}

int ApplyLineInfo(CLineTable& table, const CServerVersion* version, CLinkParamList& params, bool* shortBlock) {
  if (shortBlock) *shortBlock = false;
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  int status = params.Next(&id, &type, &size, &data);
  if (status != LINK_OK || type != 1 || size < 4) return status != LINK_OK ? status : LINK_ERR_PARAM_BODY;
  const int32_t count = callinfo::ReadInt(data, 0);
  const int32_t recordSize = LineRecordSize(version);
  status = params.Next(&id, &type, &size, &data);
  // The count must fit the records the block holds.
  if (status != LINK_OK || count < 0 || static_cast<int64_t>(count) * recordSize > size) {
    if (shortBlock) *shortBlock = true;
    return status != LINK_OK ? status : LINK_ERR_PARAM_BODY;
  }
  // Each record's result is ignored: a pad the table refuses is skipped and the remaining records
  // are still applied.
  for (int32_t i = 0; i < count; ++i) ApplyLineRecord(table, version, data + static_cast<size_t>(i) * recordSize, recordSize);
  return LINK_OK;
}

}  // namespace vexacom
