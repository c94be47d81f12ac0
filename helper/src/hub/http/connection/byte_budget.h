#pragma once
// A service-wide budget of bytes that clients make the service hold, taken
// by charges and given back when they are dropped. Two of them bound what
// HTTP/2 clients can make the service hold (ServerState):
// - body bytes beyond what their connections' first windows allow: a session
//   gives a stream window back for a body byte it keeps only with a byte of
//   this budget, held until the body is freed; so all HTTP/2 clients
//   together hold at most this budget plus, per connection, the window it
//   starts with. A session that found the budget exhausted waits for it:
//   wait() calls its waker once, after the next give-back (or at once when
//   bytes are free).
// - the header fields of streams still open: a stream whose field does not
//   fit is refused.
//
// Threads: any. Wakers are called on the thread that gives bytes back (or
// calls wait), with no lock held; they must only post work. A charge may be
// dropped on another thread than took it, and must not outlive the budget.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvani::hub {

class ByteBudget {
 public:
  // Bytes of the budget held by one body: given back when it is dropped.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(ByteBudget& budget) : budget_(&budget) {}
    Charge(Charge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Charge() { release(); }

    // Takes up to `wanted` more bytes of the budget; returns how many it got.
    std::size_t grow(std::size_t wanted) {
      if (budget_ == nullptr) return 0;
      const std::size_t got = budget_->take(wanted);
      bytes_ += got;
      return got;
    }
    // Takes up to `wanted` of `other`'s bytes, without writing to the budget
    // (which every thread's charges share); returns how many it took. None
    // from a charge of another budget.
    std::size_t take_from(Charge& other, std::size_t wanted) {
      if (budget_ == nullptr || other.budget_ != budget_) return 0;
      const std::size_t moved = std::min(wanted, other.bytes_);
      other.bytes_ -= moved;
      bytes_ += moved;
      return moved;
    }
    std::size_t bytes() const { return bytes_; }
    // Gives every byte back now.
    void release() {
      if (budget_ != nullptr && bytes_ != 0) budget_->give_back(bytes_);
      bytes_ = 0;
    }

   private:
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Calls `wake` once: at once when bytes are free, else after the next
  // give-back. A waker whose session has gone must do nothing.
  void wait(std::function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      // Told before the budget is read again: a give-back either sees it
      // and wakes this waiter, or came first and is seen here.
      waiting_.store(true, std::memory_order_seq_cst);
      if (held_.load(std::memory_order_seq_cst) >= limit_) {
        waiters_.push_back(std::move(wake));
        return;
      }
      waiting_.store(!waiters_.empty(), std::memory_order_seq_cst);
    }
    wake();
  }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  // Without a lock: every request's head takes and gives back.
  std::size_t take(std::size_t wanted) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t got = std::min(wanted, limit_ - std::min(limit_, held));
      if (got == 0) return 0;
      if (held_.compare_exchange_weak(held, held + got, std::memory_order_relaxed)) return got;
    }
  }

  void give_back(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_seq_cst);
    if (!waiting_.load(std::memory_order_seq_cst)) return;
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      // Every waiter tries again: the first to take the freed bytes gets
      // them, the others wait anew. One waker per waiting session, so few.
      woken.swap(waiters_);
      waiting_.store(false, std::memory_order_seq_cst);
    }
    for (auto& wake : woken) {
      // A waker that cannot post (out of memory) loses its wake-up: its
      // session's streams then stall and end by the request timeout. Nothing
      // may escape, since a charge gives back from its destructor.
      try {
        wake();
      } catch (...) {
      }
    }
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> waiting_{false};  // waiters_ may be non-empty
  std::mutex mutex_;                  // guards waiters_
  std::vector<std::function<void()>> waiters_;
};

}  // namespace orvani::hub
