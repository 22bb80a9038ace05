<?php
// An RSSI report: -128 to 0 dBm.
declare(strict_types=1);
require __DIR__ . '/rover_db.php';
rover_store_report('rssi', rover_int_param($_SERVER['ROVER_RSSI_QUERY'], -128, 0));
