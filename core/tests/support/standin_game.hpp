#pragma once
// The keybinds that the tests put beside the stand-in game
// (tests/platform_win/programs/StarCitizen.cpp) in
// <game folder>\user\client\0\Profiles\default\actionmaps.xml.

namespace qorvex::test {

// weapons_increase on f5 (as by default), engine_increase on rctrl+f6.
inline constexpr const char* kStandInActionmaps = R"(<ActionMaps>
 <ActionProfiles version="1" optionsVersion="2" rebindVersion="2" profileName="default">
  <actionmap name="spaceship_power">
   <action name="v_engineering_assignment_weapons_increase">
    <rebind input="kb1_f5"/>
   </action>
   <action name="v_engineering_assignment_engine_increase">
    <rebind input="kb1_rctrl+f6"/>
   </action>
  </actionmap>
 </ActionProfiles>
</ActionMaps>
)";

}  // namespace qorvex::test
