// The library's state pointed at one stand-in live service, shared by the tests of a suite.
#pragma once

#include "halvecord.h"
#include "halvecord/settings.h"
#include "tests/live_service/stand_in_service.h"
#include "platform/com/bstr.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace halvecord::testing {

// A system string taken over from the library and freed at the end of the scope.
class taken_string {
public:
    explicit taken_string(wchar_t* text) : text_(text) {}
    ~taken_string() { SysFreeString(text_); }
    taken_string(const taken_string&) = delete;
    taken_string& operator=(const taken_string&) = delete;
    bool null() const { return text_ == nullptr; }
    std::wstring text() const { return text_ == nullptr ? L"" : std::wstring(text_, SysStringLen(text_)); }

private:
    wchar_t* text_;
};

inline std::wstring error_message() { return taken_string(HC_GetErrorMsg()).text(); }

class service_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = std::make_unique<zorv::testing::stand_in_service>(); }
    static void TearDownTestSuite() { service_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(service_->ready()) << "the stand-in live service did not start";
        HC_InitWebService(widen_ascii(service_->base_url()).c_str());
        set_operations(Json::Value(Json::objectValue));
    }

    static std::wstring widen_ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }
    // Replaces how every operation answers.
    static void set_operations(const Json::Value& operations) {
        service_->set_scenario(operations, service_namespace);
    }
    // One operation answers with the JSON text `result`.
    static void answer(const char* operation, const std::string& result) {
        Json::Value operations(Json::objectValue);
        operations[operation]["result"] = result;
        set_operations(operations);
    }
    // One operation answers as `spec` says (README.md of the stand-in).
    static void answer_with(const char* operation, const Json::Value& spec) {
        Json::Value operations(Json::objectValue);
        operations[operation] = spec;
        set_operations(operations);
    }
    static zorv::testing::stand_in_service& service() { return *service_; }

private:
    static inline std::unique_ptr<zorv::testing::stand_in_service> service_;
};

}  // namespace halvecord::testing
