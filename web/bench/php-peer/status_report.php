<?php
// A motor status report: a command code.
declare(strict_types=1);
require __DIR__ . '/rover_db.php';
rover_store_report('status', rover_int_param($_SERVER['ROVER_STATUS_QUERY'], (int) $_SERVER['ROVER_FIRST_CODE'],
    (int) $_SERVER['ROVER_LAST_CODE']));
