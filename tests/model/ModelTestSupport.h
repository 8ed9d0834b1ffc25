/*
 * Shared ground for the model tests: a fixture with a fresh project per test and builders for
 * empty parameters tied to it, an observer that counts updates, and names for the two extreme
 * times. Tests may reset the project while keeping a parameter, to see how it answers without one.
 */
#pragma once

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Subject.h"

#include <gtest/gtest.h>

#include <climits>

namespace modeltest {

// Counts the notifications of the subjects it is attached to.
struct Counter : NqMediaLib::Observer {
    int count = 0;
    void update(NqMediaLib::Subject const&) override { ++count; }
};

struct ModelTest : ::testing::Test {
    boost::shared_ptr<NqMediaLib::Project> project = NqMediaLib::Project::create(NqMediaLib::Project::EditRate(30, 1));
    // Declared after the project, because members are initialised in order of declaration.
    boost::weak_ptr<NqMediaLib::ThreadSafe const> handle = project;

    boost::shared_ptr<NqMediaLib::InterpolatingParam<double>> numbers(std::string const& name = "n")
    {
        return boost::shared_ptr<NqMediaLib::InterpolatingParam<double>>(
            new NqMediaLib::InterpolatingParam<double>(handle, name));
    }

    template <class T> boost::shared_ptr<NqMediaLib::LeftParameter<T>> step(std::string const& name = "s")
    {
        return boost::shared_ptr<NqMediaLib::LeftParameter<T>>(new NqMediaLib::LeftParameter<T>(handle, name));
    }
};

// The keyframe searches answer with these when there is no later or no earlier keyframe.
constexpr long long kEnd = LLONG_MAX;
constexpr long long kBefore = LLONG_MIN;

}  // namespace modeltest
