#pragma once

namespace tarvo2 {

// An sRGB colour: red, green and blue on a 0-255 scale (fractions allowed after blending) and an
// alpha between 0 and 1.
struct Rgba {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
};

bool operator==(const Rgba& x, const Rgba& y);

// Everything about a launcher button that decides how it looks.
struct LauncherButtonState {
    bool primary = false;
    bool rightHalf = false;
    bool enabled = true;
    bool highlighted = false; // the mouse button is held down inside the button
    bool hover = false;
    bool partnerPresent = false;
    bool partnerEnabled = false;
};

// The colours a launcher button paints with. The fill runs from fillTop at the top edge to
// fillBottom at the bottom edge; the secondary look fills one colour, so both are equal.
struct LauncherButtonLook {
    bool pressed = false;
    bool hovered = false;
    bool dim = false;
    bool gradient = false; // primary gold gradient; false: solid secondary fill
    Rgba fillTop;
    Rgba fillBottom;
    Rgba border;
    Rgba foreground; // title text or chevron
    bool separator = false; // right halves draw a separator on their left edge
    Rgba separatorColour;
    double kern = 0; // letter spacing of the title, in points
};

LauncherButtonLook launcherButtonLook(const LauncherButtonState& state);

// A colour blended 35 % toward a 50 % grey, then given alpha 0.55: how a dim primary gradient looks.
Rgba dimmed(const Rgba& colour);

} // namespace tarvo2
