// What an operation that explains its failures returns: its value, or the
// message that says why there is none.  `result<>` is "done, or the
// message".
//
//     platform::result<std::unique_ptr<backend>> opened = open_it();
//     if (!opened)
//         report(opened.error);
//
// A failure is made from `platform::failure{message}`, which converts to
// every result; a success from the value (nothing for `result<>`).  A
// result converts to one of a value its own converts to (a derived class's
// pointer to its base's), failure and all.
#ifndef TVK48R_RESULT_H
#define TVK48R_RESULT_H

#include <string>
#include <type_traits>
#include <utility>

namespace platform {

struct failure {
    std::string error;
};

template <class T = void>
class result {
public:
    T value{};          // what the operation gave; as default-made on failure
    std::string error;  // why it failed; empty when done

    result() = default;
    template <class U>
        requires std::is_constructible_v<T, U&&>
    result(U&& v) : value(std::forward<U>(v))
    {
    }
    result(failure f) : error(std::move(f.error)), ok_(false) {}
    template <class U>
        requires(!std::is_same_v<T, U> && std::is_constructible_v<T, U &&>)
    result(result<U>&& other)
        : value(std::move(other.value)), error(std::move(other.error)), ok_(static_cast<bool>(other))
    {
    }

    explicit operator bool() const { return ok_; }

private:
    bool ok_ = true;
};

template <>
class result<void> {
public:
    std::string error;  // why it failed; empty when done

    result() = default;
    result(failure f) : error(std::move(f.error)), ok_(false) {}

    explicit operator bool() const { return ok_; }

private:
    bool ok_ = true;
};

}  // namespace platform

#endif
