/*
 * Listeners held by handles: add() returns a Watch that calls its function for
 * as long as it is kept, and unwatches when it goes (or at reset()). Either
 * may outlive the other: a list that goes first leaves its handles inert.
 */
#ifndef KESTREL_SIM_ONEWIRE_WATCHERS_H
#define KESTREL_SIM_ONEWIRE_WATCHERS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrel::sim {

template <class Arg>
class Watchers {
    struct List;

  public:
    using Fn = std::function<void(const Arg &)>;

    class Watch {
      public:
        Watch() = default;
        Watch(Watch &&other) noexcept { *this = std::move(other); }
        Watch &operator=(Watch &&other) noexcept {
            if (this != &other) {
                reset();
                list_ = std::move(other.list_);
                id_ = other.id_;
                other.list_.reset();
                other.id_ = 0;
            }
            return *this;
        }
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;
        ~Watch() { reset(); }

        void reset() {
            if (auto l = list_.lock())
                std::erase_if(l->fns, [this](const auto &w) { return w.first == id_; });
            list_.reset();
            id_ = 0;
        }
        bool active() const { return !list_.expired(); }

      private:
        friend class Watchers;
        Watch(std::weak_ptr<List> list, int id) : list_(std::move(list)), id_(id) {}
        std::weak_ptr<List> list_;
        int id_ = 0;
    };

    Watchers() = default;
    /* The handles point at this list: it moves with nobody. */
    Watchers(const Watchers &) = delete;
    Watchers &operator=(const Watchers &) = delete;

    [[nodiscard]] Watch add(Fn fn) {
        list_->fns.emplace_back(++list_->last, std::move(fn));
        return Watch(list_, list_->last);
    }

    /* By index: a listener may add another. */
    void operator()(const Arg &arg) const {
        for (std::size_t i = 0; i < list_->fns.size(); ++i) list_->fns[i].second(arg);
    }

  private:
    struct List {
        std::vector<std::pair<int, Fn>> fns;
        int last = 0;
    };
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

}  // namespace kestrel::sim

#endif
