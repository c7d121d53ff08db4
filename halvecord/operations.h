// The reply readers of the nine operations: what each writes into the state. Called under the lock
// with the stub's status and the reply text (the ANSI code page, cut at its first NUL).
#pragma once

#include "halvecord/web_service_state.h"

#include <cstdint>
#include <string>

namespace halvecord {

// The stored messages, verbatim.
namespace message {
inline constexpr const wchar_t* logon_soap_failed = L"调用Web Service失败";
inline constexpr const wchar_t* list_soap_failed = L"调用web service接口发生异常";
inline constexpr const wchar_t* prepare_soap_failed = L"调用服务器Prepare接口异常";
inline constexpr const wchar_t* prepare2_soap_failed = L"调用服务器Prepare2接口异常";
inline constexpr const wchar_t* not_json = L"Json数据解析失败";
inline constexpr const wchar_t* no_account = L"登录失败\uFF0C账号不存在";
inline constexpr const wchar_t* wrong_password = L"登录失败\uFF0C账号和密码不匹配";
inline constexpr const wchar_t* logon_exception = L"登录失败\uFF0C发生异常";
inline constexpr const wchar_t* unknown_reason = L"未知原因";
inline constexpr const wchar_t* prepare_ok = L"Prepare成功";
inline constexpr const wchar_t* prepare2_ok = L"Prepare2成功";
}  // namespace message

int32_t read_logon(WebServiceState& state, int32_t status, const std::string& reply, int64_t* max_storage,
                   int32_t* duration);
std::wstring read_version(WebServiceState& state, int32_t status, const std::string& reply);
const ActivityList* read_activity_list(WebServiceState& state, int32_t status, const std::string& reply);
const LiveInfo* read_prepare(WebServiceState& state, int32_t status, const std::string& reply);
const LiveInfo* read_prepare2(WebServiceState& state, int32_t status, const std::string& reply, uint8_t wish);

}  // namespace halvecord
