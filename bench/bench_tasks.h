// The task objects that the benchmarks put into their stores: much like the demo's, numbered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/utf.h"
#include "enterprise/common/por/unit_factory.h"
#include "enterprise/common/por/utils.h"

namespace Bench {

// Plain ASCII, like the owner's name; MakeTask converts both to UTF-16.
inline std::string TaskTitle(uint32_t i) { return "Task number " + std::to_string(i); }
inline constexpr char kTaskOwner[] = "Mira Holt";

// Task `i`, of the type named by its trait "Is" (`type`).
inline std::unique_ptr<Por::Construction::Unit> MakeTask(
    const Por::Construction::UnitFactory& factory, uint32_t i,
    const std::u16string& type = u"Task") {
  Por::GuidValue guid{};
  // The number alone tells the keys apart, so the same `i` gives the same ID again, and a store
  // filled with distinct numbers holds distinct keys.
  guid.data1 = i;
  guid.data2 = 0xbe7c;
  std::unique_ptr<Por::Construction::Unit> key = factory.CreateGuid(guid);
  // The trait has to be added while `key` still owns the unit; SetProperty below takes it over by
  // move.
  Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory.CreateNil(), factory);
  std::unique_ptr<Por::Construction::Unit> task = factory.CreateComposite();
  Por::Util::SetProperty(*task, Por::NameKey("ID"), std::move(key), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Title"),
                         factory.CreateString(Common::Utf8ToUtf16(TaskTitle(i))), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Owner"),
                         factory.CreateString(Common::Utf8ToUtf16(kTaskOwner)), factory);
  // Priority runs from 0 to 4 and every third task is done: task 7 gets priority 2 and is open,
  // task 9 gets 4 and is done.
  Por::Util::SetProperty(*task, Por::NameKey("Priority"), factory.CreateDWord(i % 5), factory);
  Por::Util::SetProperty(*task, Por::NameKey("Done"), factory.CreateBoolean(i % 3 == 0), factory);
  Por::Util::AddTrait(*task, Por::NameKey("Is"), factory.CreateString(type), factory);
  return task;
}

}  // namespace Bench
