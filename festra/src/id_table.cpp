// The library's table of the ids that stand for pointers in the blocks' 4-byte slots, and the ELF
// note through which its callers find it (vmif_ids.h).
#include "festra/line_protocol.h"
#include "festra/vmif_ids.h"

extern "C" {
// Constant-initialised, so it is complete before any code of the process can ask for it.
__attribute__((visibility("hidden"), used)) vmif_ids::Table vx_festra_id_table;
}

// Name "VexaVMIF" (9 bytes with its NUL, padded to 12), type kNoteType, and an 8-byte descriptor:
// the table's offset from the descriptor, fixed when the module is linked.
__asm__(
    ".pushsection .note.vexa.vmifids,\"aR\",@note\n"
    ".balign 4\n"
    ".long 9\n"
    ".long 8\n"
    ".long 0x564D4946\n"
    ".asciz \"VexaVMIF\"\n"
    ".balign 4\n"
    "1: .quad vx_festra_id_table - 1b\n"
    ".popsection\n");

namespace festra {

vmif_ids::Table* IdTable() { return &vx_festra_id_table; }

}  // namespace festra
