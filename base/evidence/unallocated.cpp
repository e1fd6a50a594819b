/*
 * Lists a medium's unallocated space by loading sleuthkit at run time and handing it the medium's
 * bytes through an external image whose read callback copies from the InputView. Open looks for a
 * partition table first and only then for a file system at byte 0. Refill then turns unallocated
 * partitions, and the unallocated blocks of each file system it can open, into a window of runs.
 * Next merges those windows into ascending, non-overlapping runs. LoadTsk must succeed before any
 * call through Sleuthkit().
 */
#include "base/evidence/unallocated.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/afx/shared_library.h"

namespace {

// sleuthkit is opened only when unallocated space is asked for: it brings a long chain of
// libraries (libewf, libcrypto, libcurl, ...) that no other run should pay for at its start.
struct TskCalls {
  // Each member is typed from the header's own declaration, so calls through it keep libtsk's
  // signatures.
  decltype(&::tsk_error_get) error_get;
  decltype(&::tsk_error_reset) error_reset;
  decltype(&::tsk_fs_block_walk) fs_block_walk;
  decltype(&::tsk_fs_close) fs_close;
  decltype(&::tsk_fs_open_img) fs_open_img;
  decltype(&::tsk_fs_open_vol) fs_open_vol;
  decltype(&::tsk_img_close) img_close;
  decltype(&::tsk_img_open_external) img_open_external;
  decltype(&::tsk_vs_close) vs_close;
  decltype(&::tsk_vs_open) vs_open;
  decltype(&::tsk_vs_part_get) vs_part_get;
};

// Filled in by LoadTsk's lookups; the calls through Sleuthkit() rely on these.
TskCalls g_tsk;

bool LoadTsk(std::string* error) {
  // Static: one library object serves every call in the process.
  static SharedLibrary library("libtsk.so.19");
  return library.Load(
      [](SharedLibrary& lib) {
        TskCalls& c = g_tsk;
        // The && chain stops at the first symbol Find does not return true for, and that false
        // becomes Load's result.
        return lib.Find(c.error_get, "tsk_error_get") &&
               lib.Find(c.error_reset, "tsk_error_reset") &&
               lib.Find(c.fs_block_walk, "tsk_fs_block_walk") &&
               lib.Find(c.fs_close, "tsk_fs_close") && lib.Find(c.fs_open_img, "tsk_fs_open_img") &&
               lib.Find(c.fs_open_vol, "tsk_fs_open_vol") &&
               lib.Find(c.img_close, "tsk_img_close") &&
               lib.Find(c.img_open_external, "tsk_img_open_external") &&
               lib.Find(c.vs_close, "tsk_vs_close") && lib.Find(c.vs_open, "tsk_vs_open") &&
               lib.Find(c.vs_part_get, "tsk_vs_part_get");
      },
      error);
}

// Valid once LoadTsk has succeeded.
const TskCalls& Sleuthkit() {
  return g_tsk;
}

// Appends sleuthkit's last error text, if any, then resets it so a later message does not repeat
// it: what "x" with error "y" gives "x: y".
std::string ErrorText(const std::string& what) {
  const char* text = Sleuthkit().error_get();
  std::string out = what;
  if (text != nullptr && *text != '\0') out += std::string(": ") + text;
  Sleuthkit().error_reset();
  return out;
}

}  // namespace

struct UnallocatedRuns::Tsk {
  // sleuthkit's image over our view: its structure first, as it requires.
  struct Image {
    // Read casts the TSK_IMG_INFO pointer sleuthkit passes back to Image*, which only holds
    // because info is the first member.
    TSK_IMG_INFO info;
    InputView view;
  };

  std::unique_ptr<Image> image;
  TSK_IMG_INFO* img = nullptr;  // image->info once opened
  TSK_VS_INFO* vs = nullptr;
  TSK_PNUM_T nextPart = 0;
  TSK_FS_INFO* fs = nullptr;
  TSK_DADDR_T nextBlock = 0;
  bool wholeMedium = false;  // a file system at byte 0, no partition table

  // Reads at or past the end return 0, and a read is cut at the end: size 1000, off 900, len 512
  // copies 100 bytes.
  static ssize_t Read(TSK_IMG_INFO* info, TSK_OFF_T off, char* buf, size_t len) {
    const InputView& view = reinterpret_cast<Image*>(info)->view;
    if (off < 0 || static_cast<uint64_t>(off) >= view.size) return 0;
    const auto at = static_cast<uint64_t>(off);
    const auto n = static_cast<size_t>(std::min<uint64_t>(len, view.size - at));
    // A read keeps a medium that shrank from faulting us; bytes of memory are copied.
    if (view.HasFile())
      return view.ReadFromFile(at, n, reinterpret_cast<uint8_t*>(buf)) ? static_cast<ssize_t>(n)
                                                                       : -1;
    std::memcpy(buf, view.data + at, n);
    return static_cast<ssize_t>(n);
  }
  static void Close(TSK_IMG_INFO*) {}  // the structure is ours
  static void Stat(TSK_IMG_INFO*, FILE*) {}

  void CloseFs() {
    if (fs != nullptr) Sleuthkit().fs_close(fs);
    fs = nullptr;
  }
  // Closed in reverse order of opening: the file system and volume system are built on the image.
  ~Tsk() {
    CloseFs();
    if (vs != nullptr) Sleuthkit().vs_close(vs);
    if (img != nullptr) Sleuthkit().img_close(img);
  }
};

// A window of at least 1 lets Refill's loop and the walk callback's stop test make progress.
UnallocatedRuns::UnallocatedRuns(const InputView& medium, size_t window)
    : m_medium(medium), m_nWindow(std::max<size_t>(window, 1)) {}

UnallocatedRuns::~UnallocatedRuns() = default;

bool UnallocatedRuns::Open(std::string* error) {
  if (!LoadTsk(error)) return false;
  m_tsk = std::make_unique<Tsk>();
  Tsk& t = *m_tsk;
  // Value-initialised: sleuthkit's read cache starts empty.
  t.image.reset(new (std::nothrow) Tsk::Image());
  if (t.image == nullptr) {
    if (error) *error = "out of memory";
    return false;
  }
  t.image->view = m_medium;
  Sleuthkit().error_reset();
  // 512 is given to sleuthkit as the medium's sector size.
  t.img = Sleuthkit().img_open_external(&t.image->info, static_cast<TSK_OFF_T>(m_medium.size), 512,
                                        &Tsk::Read, &Tsk::Close, &Tsk::Stat);
  if (t.img == nullptr) {
    if (error) *error = ErrorText("sleuthkit cannot read the medium");
    return false;
  }
  // Only when no partition table is found is a file system looked for at byte 0, with the volume
  // error cleared first.
  t.vs = Sleuthkit().vs_open(t.img, 0, TSK_VS_TYPE_DETECT);
  if (t.vs != nullptr) return true;
  Sleuthkit().error_reset();
  t.fs = Sleuthkit().fs_open_img(t.img, 0, TSK_FS_TYPE_DETECT);
  if (t.fs == nullptr) {
    if (error) {
      *error = ErrorText(
          "neither a partition table nor a file system that sleuthkit knows (--unallocated "
          "needs one; --ranges carves given ranges)");
    }
    return false;
  }
  t.wholeMedium = true;
  t.nextBlock = t.fs->first_block;
  return true;
}

// Drops empty runs and runs starting past the end, and clips the rest to the medium: size 1000,
// Push(900, 512) keeps 100 bytes. A run that starts where the window's last run ends is joined to
// it.
void UnallocatedRuns::Push(uint64_t offset, uint64_t length) {
  if (offset >= m_medium.size || length == 0) return;
  length = std::min(length, m_medium.size - offset);
  if (!m_window.empty() && m_window.back().end() == offset) {
    m_window.back().length += length;
  } else {
    m_window.push_back({offset, length});
  }
}

// Returns true after pushing an unallocated partition (fs stays null) or after opening a
// partition's file system. It returns false once the partitions run out, or at once for a
// whole-medium file system.
bool UnallocatedRuns::NextVolume() {
  Tsk& t = *m_tsk;
  if (t.vs == nullptr) return false;
  while (t.nextPart < t.vs->part_count) {
    const TSK_VS_PART_INFO* part = Sleuthkit().vs_part_get(t.vs, t.nextPart++);
    if (part == nullptr) continue;
    // The volume's offset plus the partition's start in blocks: block size 512 and start 2048 give
    // offset + 1048576.
    const uint64_t offset = t.vs->offset + part->start * t.vs->block_size;
    const uint64_t length = part->len * t.vs->block_size;
    // The tables themselves are the volume system's own.
    if ((part->flags & TSK_VS_PART_FLAG_META) != 0) continue;
    if ((part->flags & TSK_VS_PART_FLAG_UNALLOC) != 0) {
      Push(offset, length);
      return true;
    }
    Sleuthkit().error_reset();
    t.fs = Sleuthkit().fs_open_vol(part, TSK_FS_TYPE_DETECT);
    if (t.fs == nullptr) {
      Sleuthkit().error_reset();
      m_notes.push_back("partition " + std::to_string(part->addr) + " (" +
                        (part->desc ? part->desc : "") + ") at byte " + std::to_string(offset) +
                        ", " + std::to_string(length) +
                        " bytes: no file system sleuthkit knows; not carved");
      continue;
    }
    t.nextBlock = t.fs->first_block;
    return true;
  }
  return false;
}

// Collects up to m_nWindow runs, moving on to the next volume whenever the current file system is
// closed. Joined blocks count as one run, so a window may cover many blocks.
bool UnallocatedRuns::Refill() {
  Tsk& t = *m_tsk;
  m_window.clear();
  m_nTaken = 0;
  while (m_window.size() < m_nWindow) {
    if (t.fs == nullptr && !NextVolume()) break;
    if (t.fs == nullptr) continue;  // a space outside the partitions was pushed
    struct Walk {
      UnallocatedRuns* self;
      TSK_FS_INFO* fs;
      TSK_DADDR_T resume = 0;
      bool full = false;
    } walk{this, t.fs};
    // Pushes each unallocated block and stops the walk once the window is full, recording the next
    // block to resume from.
    auto block = [](const TSK_FS_BLOCK* b, void* p) -> TSK_WALK_RET_ENUM {
      auto& w = *static_cast<Walk*>(p);
      w.self->Push(static_cast<uint64_t>(w.fs->offset) + b->addr * w.fs->block_size,
                   w.fs->block_size);
      if (w.self->m_window.size() < w.self->m_nWindow) return TSK_WALK_CONT;
      w.full = true;
      w.resume = b->addr + 1;
      return TSK_WALK_STOP;
    };
    // Blocks a file system declares past the medium's end are not in it: walked to the last
    // one the medium holds.
    const TSK_DADDR_T last = std::min(t.fs->last_block, t.fs->last_block_act);
    // Only on a file system's first window, so the note is given once per file system.
    if (t.nextBlock == t.fs->first_block && last < t.fs->last_block) {
      m_notes.push_back("the file system at byte " +
                        std::to_string(static_cast<uint64_t>(t.fs->offset)) +
                        " reaches past the medium's end; its blocks from " +
                        std::to_string(last + 1) + " on are not in the medium");
    }
    const bool more = t.nextBlock <= last;
    if (more) {
      Sleuthkit().error_reset();
      const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                                  TSK_FS_BLOCK_WALK_FLAG_AONLY);
      // A failing walk ends the listing (m_bDone); the runs already pushed are still given.
      if (Sleuthkit().fs_block_walk(t.fs, t.nextBlock, last, flags, block, &walk) != 0) {
        const std::string at = std::to_string(static_cast<uint64_t>(t.fs->offset));
        m_error = ErrorText("sleuthkit failed listing the blocks of the file system at byte " + at);
        t.CloseFs();
        m_bDone = true;
        break;
      }
    }
    // A walk stopped on the last block leaves nothing to resume, so the file system is closed
    // instead.
    if (more && walk.full && walk.resume <= last) {
      t.nextBlock = walk.resume;
    } else {
      t.CloseFs();
    }
  }
  return !m_window.empty();
}

// m_pending carries across windows. Pending {0,100} then {80,40} grows to {0,120}, {50,30} is
// dropped as inside it, and {200,10} gives {0,120} and becomes pending.
bool UnallocatedRuns::Next(ByteRun& run) {
  if (m_tsk == nullptr) return false;
  while (true) {
    // At the end of a window, refills until the listing is done, then gives the last pending run
    // once.
    if (m_nTaken == m_window.size() && (m_bDone || !Refill())) {
      m_bDone = true;
      if (!m_bPending) return false;
      m_bPending = false;
      run = m_pending;
      return true;
    }
    const ByteRun next = m_window[m_nTaken++];
    if (!m_bPending) {
      m_pending = next;
      m_bPending = true;
      continue;
    }
    // Overlapping partitions: only what lies past the runs given counts, so no byte is given
    // twice and the order holds.
    if (next.end() <= m_pending.end()) continue;
    if (next.offset <= m_pending.end()) {
      m_pending.length = next.end() - m_pending.offset;  // touching runs are one
      continue;
    }
    run = m_pending;
    m_pending = next;
    return true;
  }
}
