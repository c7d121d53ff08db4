// Config.xml as a document: the settings and scenes read from its text and written to it.
#pragma once

#include <string>
#include <string_view>

class CConfig;

namespace brelvantopc::config_xml {

// Reads every setting and scene present in the document `text` into `config`, which holds the
// defaults; EncPassword's text is given back as stored in `storedEncPassword`, untouched in
// `config`. False, with `config` unchanged, when the text is not a well-formed document with a root
// element.
bool ReadConfig(std::string_view text, CConfig& config, std::string& storedEncPassword);

// The whole document of `config`, with `sealedEncPassword` as EncPassword's text.
std::string WriteConfig(const CConfig& config, const std::string& sealedEncPassword);

}  // namespace brelvantopc::config_xml
