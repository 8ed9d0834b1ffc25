#pragma once

#include <vector>

namespace NqMediaLib {

class Subject;

// Told about every change of the subjects it is attached to.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void update(Subject const& subject) = 0;
};

// An object that announces its changes to its observers. Each successful edit
// of a model object ends with one notify(); an operation made of several edits
// holds a NotifyDisabler while it works and notifies once afterwards.
//
// Observers are not owned. Attaching, detaching and notifying are edits: like
// every edit of the model they are serialised by the caller.
class Subject {
public:
    // Silences notify() of its subject while it lives; disablers nest.
    class NotifyDisabler {
    public:
        explicit NotifyDisabler(Subject const& subject);
        NotifyDisabler(NotifyDisabler&& other) noexcept;
        NotifyDisabler(NotifyDisabler const&) = delete;
        NotifyDisabler& operator=(NotifyDisabler const&) = delete;
        NotifyDisabler& operator=(NotifyDisabler&&) = delete;
        ~NotifyDisabler();

    private:
        Subject const* m_subject;
    };

    Subject() = default;
    // A copy starts with no observers of its own and notifications enabled.
    Subject(Subject const&);
    Subject& operator=(Subject const&);
    virtual ~Subject();

    virtual void attach(Observer* observer) const;
    virtual void detach(Observer* observer) const;
    virtual void notify() const;

    NotifyDisabler disableNotifies() const;
    bool notifiesEnabled() const { return m_disabled == 0; }

private:
    mutable std::vector<Observer*> m_observers;
    mutable unsigned m_disabled = 0;
};

}  // namespace NqMediaLib
