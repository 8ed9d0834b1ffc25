// Steps that must all run even when one fails (every writer still finishes
// its file): each is attempted in turn, the first failure is kept to be
// raised once they have run, and a later one goes to an optional handler.
#pragma once

#include <exception>
#include <functional>
#include <utility>

class FirstFailure {
public:
    using LaterFailure = std::function<void(const std::exception_ptr&)>;

    explicit FirstFailure(LaterFailure later = nullptr) : m_later(std::move(later)) {}

    template <typename Step> void attempt(Step&& step)
    {
        try {
            step();
        } catch (...) {
            if (!m_first)
                m_first = std::current_exception();
            else if (m_later)
                m_later(std::current_exception());
        }
    }

    // Raises the first failure, if a step failed.
    void rethrow() const
    {
        if (m_first)
            std::rethrow_exception(m_first);
    }

private:
    LaterFailure m_later;
    std::exception_ptr m_first;
};
