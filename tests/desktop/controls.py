# SPDX-License-Identifier: GPL-3.0-or-later
"""Where the keyer's controls are (x, y, width, height in their window's client area). The unit
test ControlsOfTheDesktopTests checks every rectangle here against the screen the program
builds."""

FIELD_PORT = (320, 250, 50, 20)
FIELD_TONE = (320, 280, 50, 20)
FIELD_UNIT = (320, 310, 50, 20)
FIELD_MESSAGE = (320, 340, 900, 20)
FIELD_CARRIER = (320, 400, 50, 20)
FIELD_CARRIER_PAUSE = (320, 430, 50, 20)
FIELD_REPEAT_PAUSE = (320, 460, 50, 20)
FIELD_REPEAT_COUNT = (320, 490, 50, 20)
FIELD_START = (320, 550, 100, 20)
FIELD_STOP = (320, 580, 100, 20)
BUTTON_NOW = (430, 550, 100, 20)
BUTTON_SAVE = (120, 700, 100, 20)
BUTTON_TEST = (250, 700, 100, 20)
BUTTON_REPEATED = (380, 700, 100, 20)
BUTTON_WINDOW = (510, 700, 100, 20)
BUTTON_INFO = (640, 700, 100, 20)
BUTTON_QUIT = (1030, 700, 100, 20)
# "Klart" in the status line at the end of a run.
LABEL_DONE = (390, 520, 200, 20)
# In the information window.
BUTTON_CLOSE_INFO = (250, 550, 100, 20)
