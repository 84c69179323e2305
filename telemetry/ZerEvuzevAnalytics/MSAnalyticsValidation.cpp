// The validation of event and page logs and of typed event properties.
#include "platform/foundation/UTF8.h"
#include "telemetry/ZerEvuzev/Util/MSLogger.h"
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevAnalytics/MSAnalytics.h"

namespace {

// Lengths are counted in characters, so bytes that are not UTF-8 are repaired first.
std::string repaired(const std::string& text) { return vx::utf8::isValid(text) ? text : vx::utf8::sanitized(text); }

}  // namespace

// On a missing or empty name the log is left untouched and false is returned. Otherwise the name
// may be repaired or truncated, and properties always end up set, as a validated empty dictionary
// when none were given.
bool MSAnalytics::validateLog(MSLogWithNameAndProperties& log) {
  const std::string type = log.type.value_or("");
  // The type serves only in the messages, as an empty string when the log has none.
  auto name = validateEventName(log.name, type);
  if (!name) return false;
  log.name = *name;
  log.properties = validateProperties(log.properties.value_or(MSStringDictionary()), *name, type);
  return true;
}

// Each step below fails where validateLog would repair instead.
bool MSAnalytics::logPassesValidationUnchanged(const MSLogWithNameAndProperties& log) {
  // The same tests as validateEventName and validateProperties, without their corrections.
  if (!log.name || log.name->empty()) return false;
  // Invalid UTF-8 fails here because repaired() would change the bytes.
  if (!vx::utf8::isValid(*log.name) || MSUtility::utf8Length(*log.name) > kMSMaxEventNameLength) return false;
  // Absent properties fail here, although validateLog accepts them as an empty dictionary.
  return log.properties && MSUtility::propertiesPassValidationUnchanged(*log.properties);
}

std::optional<std::string> MSAnalytics::validateEventName(const std::optional<std::string>& name,
                                                          const std::string& logType) {
  if (!name || name->empty()) {
    MSLogError(kMSLogTag, "%s name cannot be null or empty", logType.c_str());
    return std::nullopt;
  }
  // A name that is only invalid bytes still passes on in repaired form; only a missing or empty
  // name is refused.
  const std::string text = repaired(*name);
  if (MSUtility::utf8Length(text) > kMSMaxEventNameLength) {
    MSLogWarning(kMSLogTag, "%s '%s' : name length cannot be longer than %d characters. Name will be truncated.",
                 logType.c_str(), text.c_str(), static_cast<int>(kMSMaxEventNameLength));
    // Counts characters, not bytes, so a multi-byte character is never split.
    return MSUtility::utf8Prefix(text, kMSMaxEventNameLength);
  }
  return text;
}

MSStringDictionary MSAnalytics::validateProperties(const MSStringDictionary& properties, const std::string& logName,
                                                   const std::string& logType) {
  vx::ValueMap values;
  // Each string becomes a vx::Value so the shared validator, also used for error-log properties,
  // applies its key, value and count limits.
  for (const auto& [key, value] : properties) values.set(key, vx::Value(value));
  return MSUtility::validateProperties(values, logName, logType);
}

std::shared_ptr<MSEventProperties> MSAnalytics::validateZerEvuzevEventProperties(const MSEventProperties& properties) {
  auto valid = std::make_shared<MSEventProperties>();
  for (const auto& [key, property] : properties.properties()) {
    // The limit counts kept properties only; null entries and rejected types do not use up places.
    if (valid->count() >= kMSMaxPropertiesPerLog) {
      MSLogWarning(kMSLogTag, "Typed properties cannot contain more than %d items. Skipping other properties.",
                   static_cast<int>(kMSMaxPropertiesPerLog));
      break;
    }
    if (!property) continue;
    auto checked = validateZerEvuzevTypedProperty(*property);
    if (!checked) continue;
    // A property without a name is stored under its validated name, the empty string.
    const std::string name = checked->name.value_or("");
    valid->setProperty(name, std::move(checked));
  }
  return valid;
}

std::shared_ptr<MSTypedProperty> MSAnalytics::validateZerEvuzevTypedProperty(const MSTypedProperty& property) {
  std::shared_ptr<MSTypedProperty> copy;
  // Each known subclass is copied field by field into a new object, so the caller's properties are
  // never changed; any other subclass gives nullptr and is skipped.
  if (const auto* text = dynamic_cast<const MSStringTypedProperty*>(&property)) {
    auto made = std::make_shared<MSStringTypedProperty>();
    // Only string values have a length limit; an absent value stays absent.
    if (text->value) made->value = validateZerEvuzevStringTypedPropertyValue(*text->value);
    copy = made;
  } else if (const auto* flag = dynamic_cast<const MSBooleanTypedProperty*>(&property)) {
    auto made = std::make_shared<MSBooleanTypedProperty>();
    made->value = flag->value;
    copy = made;
  } else if (const auto* number = dynamic_cast<const MSLongTypedProperty*>(&property)) {
    auto made = std::make_shared<MSLongTypedProperty>();
    made->value = number->value;
    copy = made;
  } else if (const auto* real = dynamic_cast<const MSDoubleTypedProperty*>(&property)) {
    auto made = std::make_shared<MSDoubleTypedProperty>();
    made->value = real->value;
    copy = made;
  } else if (const auto* date = dynamic_cast<const MSDateTimeTypedProperty*>(&property)) {
    auto made = std::make_shared<MSDateTimeTypedProperty>();
    made->value = date->value;
    copy = made;
  } else {
    return nullptr;
  }
  // The name is validated after the copy for every kept type, using the same repair and truncation
  // as values.
  copy->name = validateZerEvuzevPropertyName(property.name.value_or(""));
  return copy;
}

std::string MSAnalytics::validateZerEvuzevPropertyName(const std::string& key) {
  const std::string text = repaired(key);
  // The limit is counted in characters after repair.
  if (MSUtility::utf8Length(text) > kMSMaxPropertyKeyLength) {
    MSLogWarning(kMSLogTag,
                 "Typed property '%s': key length cannot exceed %d characters. Property value will be truncated.",
                 text.c_str(), static_cast<int>(kMSMaxPropertyKeyLength));
    return MSUtility::utf8Prefix(text, kMSMaxPropertyKeyLength);
  }
  return text;
}

std::string MSAnalytics::validateZerEvuzevStringTypedPropertyValue(const std::string& value) {
  const std::string text = repaired(value);
  if (MSUtility::utf8Length(text) > kMSMaxPropertyValueLength) {
    MSLogWarning(kMSLogTag,
                 "Typed property value length cannot exceed %d characters. Property value will be truncated.",
                 static_cast<int>(kMSMaxPropertyValueLength));
    return MSUtility::utf8Prefix(text, kMSMaxPropertyValueLength);
  }
  return text;
}
