// The three scenarios of the sync prompt render path.
#pragma once

namespace qor::scenarios {

void declined_fixture_delivers_nothing();
void enabled_fixture_delivers_nothing();
void unset_fixture_delivers_one_envelope_to_perch_spool();

}  // namespace qor::scenarios
