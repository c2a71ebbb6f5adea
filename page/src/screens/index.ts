// Screens register themselves here as their areas are built; a path
// without a screen shows a placeholder.
import "./welcome";
import "./home";
import "./nearby";
import "./pairing";
import "./receive";
import "./activity";
import "./send";
import "./progress";
import "./quick-share";
import "./devices";
import "./share-link";
import "./peer-wifi";
import "./incoming-popup";
import "./account";
import "./enroll";
import "./profile";
import "./signout";
import "./settings";
import "./friends";
import "./groups";
import "./clipboard";
import "./os-notifications";
