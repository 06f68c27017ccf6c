#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace talvio {

// A mutex-guarded value that becomes poisoned when an exception escapes while it is held.
// Later users get the lock's own error text instead of possibly half-updated state.
template <typename T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <typename... Args>
    explicit Guarded(std::string poisoned_text, Args&&... args)
        : poisoned_text_(std::move(poisoned_text)), value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The held lock, or the lock's poisoned text; a poisoned lock is released at once.
    std::expected<Lock, std::string> lock() {
        Lock held(*this);
        if (poisoned_) return std::unexpected(poisoned_text_);
        return held;
    }

    // Runs f on the value under the lock. An exception from f poisons the lock and propagates.
    template <typename F>
    auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), std::string> {
        auto held = lock();
        if (!held) return std::unexpected(held.error());
        if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
            f(**held);
            return {};
        } else {
            return f(**held);
        }
    }

    bool poisoned() const {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

    const std::string& poisoned_text() const { return poisoned_text_; }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::string poisoned_text_;
    T value_;
};

}  // namespace talvio
