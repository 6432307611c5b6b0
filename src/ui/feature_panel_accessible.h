#pragma once

class QWidget;

namespace tarvo2 {

class FeaturePanel;

// What screen readers see of the feature panel: a group named after its heading whose description
// is the page ("Sayfa 3 / 8"), holding the page indicator as text, the two arrow buttons, and one
// link per row of the page on screen, named by the feature's title (", yakında" for an announced
// one) and described by its description; a link's press action opens the feature's wiki page.
//
// Installs the accessibility factory for FeaturePanel; the panel calls it when it is made.
void installFeaturePanelAccessible();

// The panel shows another page: the indicator and the rows have new texts.
void notifyFeaturePanelPage(FeaturePanel* panel);

} // namespace tarvo2
