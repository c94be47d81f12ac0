#pragma once
// The service-wide bound on route work: requests whose route work
// (Pending::finish: file reads, process calls) waits to run or runs. A request
// over the bound is answered at once instead (HTTP/1: 503; HTTP/2: the stream
// is refused), so that a burst of requests, also from clients that have left
// since, cannot queue unbounded work ahead of everyone else.
//
// Threads: any; a permit may be dropped on another thread than took it.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace orvani::hub {

class RouteWorkLimit {
 public:
  // One request's share of the bound, given back when it is dropped.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        limit_ = std::exchange(other.limit_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class RouteWorkLimit;
    explicit Permit(RouteWorkLimit& limit) : limit_(&limit) {}
    void release() {
      if (limit_ != nullptr) limit_->held_.fetch_sub(1, std::memory_order_release);
      limit_ = nullptr;
    }
    RouteWorkLimit* limit_;
  };

  explicit RouteWorkLimit(std::size_t limit) : limit_(limit) {}
  RouteWorkLimit(const RouteWorkLimit&) = delete;
  RouteWorkLimit& operator=(const RouteWorkLimit&) = delete;

  // A permit, or none while `limit` permits are held.
  std::optional<Permit> try_acquire() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held >= limit_) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return Permit(*this);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace orvani::hub
