// The live handles of one library, as its exports see them (players,
// analyzer records, decoder handles).
//
// A handle is an opaque number naming one object from its making until its
// release, and never given out again in the life of the process: a handle
// kept after its release (a second release, a finalizer after an explicit
// release, a stale copy) names nothing, also once the object's memory holds
// another object. Every export looks its handle up here and answers its own
// error code for one it does not find.
//
// An export works on the object through a Lease. While a lease exists the
// object is not freed, also when another thread closes the handle meanwhile:
// closing refuses new leases at once, and the closer frees the object only
// once the last lease has gone (FinishClose waits for that).
//
// Header-only, so that each library keeps a table of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qor_common {

template <class T>
class HandleTable {
 public:
  // `tag` goes into the handles' high bits, so that one library's handle
  // handed to another library's export is unknown there too.
  explicit HandleTable(uint16_t tag) : m_last(static_cast<uint64_t>(tag) << 40) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  // The table goes with the library's statics (at process exit, or when the
  // host unloads the library). A close may still be under way on a thread of
  // the library's own (a player's release thread, detached): wait, bounded,
  // until it has forgotten its handle, so that it never reaches a table that
  // is gone.
  ~HandleTable() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_unused.wait_for(lock, kCloseWaitAtExit, [&] {
      for (const auto& entry : m_entries) {
        if (entry.second.closing) return false;
      }
      return true;
    });
  }

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : m_table(std::exchange(other.m_table, nullptr)), m_key(other.m_key), m_object(other.m_object) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Drop();
        m_table = std::exchange(other.m_table, nullptr);
        m_key = other.m_key;
        m_object = other.m_object;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Drop(); }

    explicit operator bool() const { return m_table != nullptr; }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }

   private:
    friend class HandleTable;
    Lease(HandleTable* table, uint64_t key, T* object) : m_table(table), m_key(key), m_object(object) {}
    void Drop() {
      if (m_table) std::exchange(m_table, nullptr)->Return(m_key);
    }

    HandleTable* m_table = nullptr;
    uint64_t m_key = 0;
    T* m_object = nullptr;
  };

  // Registers a new object and returns its handle (never null).
  void* Add(T* object) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_last += kStep;
    m_entries.emplace(m_last, Entry{object, 0, false});
    return ToHandle(m_last);
  }

  // A lease on the handle's object; empty for a null handle, one never made
  // here, and one that is being closed or is closed.
  Lease Use(void* handle) {
    const uint64_t key = ToKey(handle);
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.closing) return Lease();
    ++it->second.leases;
    return Lease(this, key, it->second.object);
  }

  // Starts closing the handle: from now on it gives no lease. Returns its
  // object, still alive, or null when the handle is unknown or another close
  // came first (a second close is then harmless: it finds nothing to do).
  T* BeginClose(void* handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(ToKey(handle));
    if (it == m_entries.end() || it->second.closing) return nullptr;
    it->second.closing = true;
    return it->second.object;
  }

  // Whether no lease of a closing handle is left: a closer that must not
  // wait asks this before FinishClose.
  bool Unused(void* handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(ToKey(handle));
    return it == m_entries.end() || it->second.leases == 0;
  }

  // After BeginClose: waits until the export calls still holding a lease
  // have returned, forgets the handle and returns its object for the caller
  // to free. A thread that holds a lease of this handle must not call it.
  T* FinishClose(void* handle) {
    const uint64_t key = ToKey(handle);
    std::unique_lock<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    // Other handles are added while this waits: the map may rehash, which
    // moves no element but invalidates iterators.
    Entry& entry = it->second;
    m_unused.wait(lock, [&] { return entry.leases == 0; });
    T* object = entry.object;
    m_entries.erase(key);
    m_unused.notify_all();  // the destructor may wait for the last close
    return object;
  }

 private:
  // Handles are multiples of 16, like the addresses hosts are used to.
  static constexpr uint64_t kStep = 16;
  // How long the table's end waits for closes still under way.
  static constexpr std::chrono::seconds kCloseWaitAtExit{10};

  struct Entry {
    T* object;
    int leases;    // export calls using the object now
    bool closing;  // BeginClose has run: no new lease
  };

  static uint64_t ToKey(void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
  static void* ToHandle(uint64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

  void Return(uint64_t key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it != m_entries.end() && --it->second.leases == 0 && it->second.closing) m_unused.notify_all();
  }

  std::mutex m_lock;                             // guards m_entries and m_last
  std::condition_variable m_unused;              // a closing handle's last lease went, or a close ended
  std::unordered_map<uint64_t, Entry> m_entries; // the live handles, closing ones included
  uint64_t m_last;                               // the last handle given out
};

}  // namespace qor_common
