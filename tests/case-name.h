// Names each case of a parameterised test by its `name` field.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <class Case> std::string case_name(const ::testing::TestParamInfo<Case> &test)
{
    return test.param.name;
}
