// CxMemFile: every slot at its bounds, as one table.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "carve/jpeg/cx_mem_file.h"
#include "tests/support/test_util.h"

namespace {

// One value per CxFile call the table can exercise; the test switches on it to make exactly one
// call.
enum class Op { kRead, kWrite, kSeek, kTell, kSize, kEof, kGetC, kPutC, kClose, kFlush, kError };

// One table row: a block, a position reached by reading first, one call with its arguments, and
// what it must return, where it leaves the position and how many bytes it copies.
struct MemCase {
  const char* name;
  int32_t size;   // of the block
  int32_t start;  // bytes read first, to place the position
  Op op;
  int32_t a;       // Read/Write: size; Seek: offset; PutC: the byte
  int32_t b;       // Read/Write: count; Seek: origin
  int64_t result;  // bool results as 0/1
  int32_t tell;    // Tell after the operation
  int32_t moved;   // bytes the operation copied
  // Selects the stream built over a const pointer, which the table expects to refuse Write and
  // PutC.
  bool readOnly = false;
};

// Byte i holds i × 7 + 1, so for the table's sizes of at most 20 bytes each byte is distinct and
// none equals the sentinel. The getc row expects 8 × 7 + 1 = 57 at position 8.
Bytes Block(int32_t size) {
  Bytes b(static_cast<size_t>(size));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Fills the caller's read buffer, so any byte a read should not have written shows up.
constexpr uint8_t kSentinel = 0xEE;

void PrintTo(const MemCase& c, std::ostream* os) {
  *os << c.name;
}

class CxMemFileTest : public ::testing::TestWithParam<MemCase> {};

TEST_P(CxMemFileTest, Slot) {
  const MemCase& c = GetParam();
  const Bytes original = Block(c.size);
  Bytes block = original;
  // Reads land here; write and PutC cases must leave it untouched.
  Bytes io(64, kSentinel);  // the caller's buffer
  const Bytes source = Junk(64, 5);
  int64_t result = 0;
  int32_t tell = 0;
  {
    CxMemFile writable(block.data(), c.size);
    CxMemFile readOnly(static_cast<const uint8_t*>(block.data()), c.size);
    // Casting one branch to the base gives the conditional a common type.
    CxFile& f = c.readOnly ? static_cast<CxFile&>(readOnly) : writable;
    // One byte more than start keeps data() pointing at storage even when start is zero.
    Bytes skip(static_cast<size_t>(c.start) + 1);
    // Reading start single bytes places the position. On an empty block it reads nothing, and
    // those rows expect Tell to give -1.
    f.Read(skip.data(), 1, c.start);
    switch (c.op) {
      case Op::kRead:
        result = f.Read(io.data(), c.a, c.b);
        break;
      case Op::kWrite:
        result = f.Write(source.data(), c.a, c.b);
        break;
      case Op::kSeek:
        result = f.Seek(c.a, c.b);
        break;
      case Op::kTell:
        result = f.Tell();
        break;
      case Op::kSize:
        result = f.Size();
        break;
      case Op::kEof:
        result = f.Eof();
        break;
      case Op::kGetC:
        result = f.GetC();
        break;
      case Op::kPutC:
        result = f.PutC(static_cast<uint8_t>(c.a));
        break;
      case Op::kClose:
        result = f.Close();
        break;
      case Op::kFlush:
        result = f.Flush();
        break;
      case Op::kError:
        result = f.Error();
        break;
    }
    // Taken after every operation, including Close, which the table expects to rewind to 0.
    tell = f.Tell();
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(tell, c.tell);

  const auto start = static_cast<size_t>(c.start);
  const auto moved = static_cast<size_t>(c.moved);
  Bytes expectedBlock = original;
  Bytes expectedIo(64, kSentinel);
  // Expectations are built from the untouched original. A read copies moved bytes from start into
  // the caller's buffer, and a write copies moved source bytes into the block at start. PutC
  // changes one byte only when the row says it copied one.
  if (c.op == Op::kRead) {
    std::copy_n(original.begin() + static_cast<ptrdiff_t>(start), moved, expectedIo.begin());
  } else if (c.op == Op::kWrite) {
    std::copy_n(source.begin(), moved, expectedBlock.begin() + static_cast<ptrdiff_t>(start));
  } else if (c.op == Op::kPutC && moved == 1) {
    expectedBlock[start] = static_cast<uint8_t>(c.a);
  }
  // Only a write changes the block, and the stream's destruction leaves it as it was.
  EXPECT_EQ(block, expectedBlock);
  EXPECT_EQ(io, expectedIo);
}

// Rows read as size, start, op, a, b, result, tell, moved. A read stops at the block's end (4096
// asked, 10 given), and a write is refused if it would reach the last byte (9 of 10 taken, 10
// refused). A 4 × 3 read returns 3 with 20 bytes left but 12 with exactly 12 left. Seek from the
// end with offset 0 lands on byte 9, and GetC at position 9 returns -1.
INSTANTIATE_TEST_SUITE_P(
    Bounds, CxMemFileTest,
    ::testing::Values(
        MemCase{"read_4096_of_10", 10, 0, Op::kRead, 1, 4096, 10, 10, 10},
        MemCase{"read_again_at_end", 10, 10, Op::kRead, 1, 4096, 0, 10, 0},
        MemCase{"read_9_plain_path", 10, 0, Op::kRead, 1, 9, 9, 9, 9},
        MemCase{"read_10_short_path", 10, 0, Op::kRead, 1, 10, 10, 10, 10},
        MemCase{"read_delivers_last_byte", 10, 9, Op::kRead, 1, 1, 1, 10, 1},
        MemCase{"read_4x3_with_20_left", 20, 0, Op::kRead, 4, 3, 3, 12, 12},
        MemCase{"read_4x3_with_12_left_counts_bytes", 20, 8, Op::kRead, 4, 3, 12, 20, 12},
        MemCase{"read_4x3_with_5_left", 20, 15, Op::kRead, 4, 3, 5, 20, 5},
        MemCase{"read_negative_count", 10, 2, Op::kRead, 1, -5, 0, 2, 0},
        MemCase{"read_total_beyond_32_bits", 10, 0, Op::kRead, 0x10000, 0x10000, 10, 10, 10},
        MemCase{"read_empty_stream", 0, 0, Op::kRead, 1, 4096, 0, -1, 0},
        MemCase{"write_9_of_10", 10, 0, Op::kWrite, 1, 9, 9, 9, 9},
        MemCase{"write_10_refused", 10, 0, Op::kWrite, 1, 10, 0, 0, 0},
        MemCase{"write_onto_last_byte_refused", 10, 5, Op::kWrite, 1, 5, 0, 5, 0},
        MemCase{"write_4x2_counts_elements", 10, 1, Op::kWrite, 4, 2, 2, 9, 8},
        MemCase{"write_negative_refused", 10, 0, Op::kWrite, 2, -1, 0, 0, 0},
        MemCase{"write_total_beyond_32_bits", 10, 0, Op::kWrite, 0x10000, 0x10000, 0, 0, 0},
        MemCase{"write_read_only_refused", 10, 0, Op::kWrite, 1, 3, 0, 0, 0, true},
        MemCase{"seek_end_is_last_byte", 10, 0, Op::kSeek, 0, 2, 1, 9, 0},
        MemCase{"seek_behind_end_refused", 10, 3, Op::kSeek, 1, 2, 0, 3, 0},
        MemCase{"seek_to_size_refused", 10, 3, Op::kSeek, 10, 0, 0, 3, 0},
        MemCase{"seek_negative_refused", 10, 3, Op::kSeek, -1, 0, 0, 3, 0},
        MemCase{"seek_unknown_origin_is_start", 10, 3, Op::kSeek, 4, 7, 1, 0, 0},
        MemCase{"seek_relative", 10, 3, Op::kSeek, 2, 1, 1, 5, 0},
        MemCase{"seek_relative_before_start", 10, 3, Op::kSeek, -4, 1, 0, 3, 0},
        MemCase{"seek_from_end_to_start", 10, 3, Op::kSeek, -9, 2, 1, 0, 0},
        MemCase{"seek_relative_no_wrap", 10, 9, Op::kSeek, INT32_MAX, 1, 0, 9, 0},
        MemCase{"seek_empty_refused", 0, 0, Op::kSeek, 0, 0, 0, -1, 0},
        MemCase{"tell_empty", 0, 0, Op::kTell, 0, 0, -1, -1, 0},
        MemCase{"tell_behind_last_byte", 10, 10, Op::kTell, 0, 0, 10, 10, 0},
        MemCase{"size", 10, 4, Op::kSize, 0, 0, 10, 4, 0},
        MemCase{"eof_on_last_byte", 10, 9, Op::kEof, 0, 0, 1, 9, 0},
        MemCase{"eof_before_last_byte", 10, 8, Op::kEof, 0, 0, 0, 8, 0},
        MemCase{"eof_one_byte_stream", 1, 0, Op::kEof, 0, 0, 1, 0, 0},
        MemCase{"getc_one_byte_stream", 1, 0, Op::kGetC, 0, 0, -1, 0, 0},
        MemCase{"getc_before_last_byte", 10, 8, Op::kGetC, 0, 0, 8 * 7 + 1, 9, 0},
        MemCase{"getc_never_returns_last_byte", 10, 9, Op::kGetC, 0, 0, -1, 9, 0},
        MemCase{"putc_into_last_byte", 10, 9, Op::kPutC, 0x5A, 0, 1, 10, 1},
        MemCase{"putc_behind_end_refused", 10, 10, Op::kPutC, 0x5A, 0, 0, 10, 0},
        MemCase{"putc_read_only_refused", 10, 2, Op::kPutC, 0x5A, 0, 0, 2, 0, true},
        MemCase{"close_rewinds", 10, 6, Op::kClose, 0, 0, 1, 0, 0},
        MemCase{"flush", 10, 6, Op::kFlush, 0, 0, 1, 6, 0},
        MemCase{"error_is_zero", 10, 6, Op::kError, 0, 0, 0, 6, 0},
        MemCase{"read_only_reads", 10, 0, Op::kRead, 1, 4, 4, 4, 4, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
